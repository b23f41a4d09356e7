#include "cluster/shared_limiter.hpp"

#include <openssl/sha.h>

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace tc::cluster {
namespace {

// The window opens with the first request and lasts 60 s, as in the local limiter.
constexpr const char* kCountScript =
    "local n = redis.call('INCR', KEYS[1]) "
    "if n == 1 then redis.call('PEXPIRE', KEYS[1], ARGV[1]) end "
    "return n";
constexpr const char* kWindowMs = "60000";

std::string sha1Hex(std::string_view text) {
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), md);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : md) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

}  // namespace

awaitable<bool> RedisRateLimiter::allow(std::string key, std::int64_t limit) {
  if (limit <= 0) co_return true;
  // By digest: Redis keeps the script once it has seen it, and a restarted Redis learns it again.
  static const std::string digest = sha1Hex(kCountScript);
  const std::string redisKey = cluster_->key("rate", key);
  auto reply = co_await cluster_->command("EVALSHA", digest, "1", redisKey, kWindowMs);
  if (reply && reply->isError() && reply->str.starts_with("NOSCRIPT"))
    reply = co_await cluster_->command("EVAL", kCountScript, "1", redisKey, kWindowMs);
  if (reply && reply->type == Reply::Type::integer) co_return reply->integer <= limit;
  co_return local_->Allow(key, limit);
}

}  // namespace tc::cluster
