#include "cluster/shared_limiter.hpp"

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

}  // namespace

awaitable<bool> RedisRateLimiter::allow(std::string key, std::int64_t limit) {
  if (limit <= 0) co_return true;
  auto reply = co_await cluster_->command("EVAL", kCountScript, "1", cluster_->key("rate", key), kWindowMs);
  if (reply && reply->type == Reply::Type::integer) co_return reply->integer <= limit;
  co_return local_->Allow(key, limit);
}

}  // namespace tc::cluster
