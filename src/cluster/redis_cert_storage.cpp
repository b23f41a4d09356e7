/*
 * Keeps certificates, the account key, locks, backoffs and challenge answers in Redis, each
 * operation being one or two commands sent through the Cluster. storePair() and loadPair() seal
 * and open the private keys for both issued and validation certificates. A missing reply, an error
 * or an unexpected reply type becomes the method's failure value, so callers see an outage as a
 * result and not as an exception. Locks, backoffs and HTTP tokens carry their expiry in the SET
 * itself, so they vanish even if the instance that wrote them dies.
 */
#include "cluster/redis_cert_storage.hpp"

#include "tls/acme_keys.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace tc::cluster {
namespace {

// A challenge answer outlives any order (the ACME client gives up after a few minutes).
constexpr std::string_view kChallengeTtlMs = "600000";

// Only the holder (who knows the token) renews or releases a lock.
constexpr const char* kRenewScript =
    "if redis.call('GET', KEYS[1]) == ARGV[1] then "
    "return redis.call('PEXPIRE', KEYS[1], ARGV[2]) else return 0 end";
// Redis runs a script as one step. With a separate GET and DEL the lease could run out in between,
// and the DEL would remove the next holder's lock.
constexpr const char* kReleaseScript =
    "if redis.call('GET', KEYS[1]) == ARGV[1] then "
    "return redis.call('DEL', KEYS[1]) else return 0 end";

bool isOk(const std::optional<Reply>& r) {
  return r && r->type == Reply::Type::status && r->str == "OK";
}
// Success is judged by the type, not the number: HSET answers how many fields are new, which is 0
// when a renewed certificate overwrites the old one.
bool isInteger(const std::optional<Reply>& r) {
  return r && r->type == Reply::Type::integer;
}

}  // namespace

awaitable<bool> RedisCertStorage::storePair(const std::string& key, const Pair& pair) {
  const std::string sealed = sealer_.seal(pair.keyPem);
  if (sealed.empty()) co_return false;
  // Both fields go in one HSET, so a reader does not find a new chain beside an old key.
  auto r = co_await cluster_->command("HSET", key, "chain", pair.chainPem, "key", sealed);
  co_return isInteger(r);
}

awaitable<std::optional<SharedCertStorage::Pair>> RedisCertStorage::loadPair(
    const std::string& key) {
  auto r = co_await cluster_->command("HMGET", key, "chain", "key");
  // HMGET answers with two elements even for a key that does not exist; they are nil then, and
  // fail the string checks.
  if (!r || r->type != Reply::Type::array || r->elements.size() != 2 ||
      r->elements[0].type != Reply::Type::string || r->elements[1].type != Reply::Type::string)
    co_return std::nullopt;
  auto keyPem = sealer_.open(r->elements[1].str);
  if (!keyPem) co_return std::nullopt;
  co_return Pair{std::move(r->elements[0].str), std::move(*keyPem)};
}

awaitable<std::optional<SharedCertStorage::Pair>> RedisCertStorage::loadCertificate(
    const std::string& name) {
  co_return co_await loadPair(cluster_->key("cert", name));
}

// The pair is written before its version. An instance that polls and sees the new version
// therefore finds the new pair; the other way round it could load the old one and take it for
// current. An empty result means that one of the two writes was not confirmed.
awaitable<std::string> RedisCertStorage::saveCertificate(const std::string& name,
                                                         const Pair& pair) {
  if (!co_await storePair(cluster_->key("cert", name), pair)) co_return std::string();
  std::string version = acme::randomToken(12);
  auto r = co_await cluster_->command("HSET", cluster_->key("cert-versions"), name, version);
  co_return isInteger(r) ? version : std::string();
}

awaitable<std::optional<SharedCertStorage::Versions>> RedisCertStorage::versions() {
  auto r = co_await cluster_->command("HGETALL", cluster_->key("cert-versions"));
  if (!r || r->type != Reply::Type::array) co_return std::nullopt;
  Versions out;
  // HGETALL arrives as a flat list: name, version, name, version. Four elements give two entries,
  // and the bound leaves out a last name without a version.
  for (std::size_t i = 0; i + 1 < r->elements.size(); i += 2)
    out[std::move(r->elements[i].str)] = std::move(r->elements[i + 1].str);
  co_return out;
}

// Makes the instances agree on one key. If two offer theirs at once, NX lets the first SET through
// and that instance gets its own key back; the second gets nil, reads the stored key and must use
// that instead of its offer.
awaitable<std::optional<std::string>> RedisCertStorage::accountKey(const std::string& offered) {
  const std::string key = cluster_->key("account-key");
  const std::string sealed = sealer_.seal(offered);
  if (sealed.empty()) co_return std::nullopt;
  auto set = co_await cluster_->command("SET", key, sealed, "NX");
  if (isOk(set)) co_return offered;
  if (!set || set->isError()) co_return std::nullopt;
  auto got = co_await cluster_->command("GET", key);
  if (!got || got->type != Reply::Type::string) co_return std::nullopt;
  co_return sealer_.open(got->str);
}

awaitable<SharedCertStorage::LockResult> RedisCertStorage::tryLock(const std::string& name,
                                                                   const std::string& token) {
  auto r = co_await cluster_->command("SET", cluster_->key("lock", name), token, "NX", "PX",
                                      std::to_string(lease_.count()));
  if (isOk(r)) co_return LockResult::taken;
  // Nil is Redis saying that NX found the key, so somebody holds the lock. No reply or an error
  // says nothing about the lock and is reported apart.
  if (r && r->isNil()) co_return LockResult::busy;
  co_return LockResult::unavailable;
}

// False means either that the token no longer holds the lock or that Redis gave no usable answer;
// the caller can't tell which.
awaitable<bool> RedisCertStorage::renewLock(const std::string& name, const std::string& token) {
  auto r = co_await cluster_->command("EVAL", kRenewScript, "1", cluster_->key("lock", name), token,
                                      std::to_string(lease_.count()));
  co_return isInteger(r) && r->integer == 1;
}

awaitable<void> RedisCertStorage::unlock(const std::string& name, const std::string& token) {
  (void)co_await cluster_->command("EVAL", kReleaseScript, "1", cluster_->key("lock", name), token);
}

awaitable<std::optional<std::chrono::milliseconds>> RedisCertStorage::backoffLeft(
    const std::string& name) {
  auto r = co_await cluster_->command("PTTL", cluster_->key("backoff", name));
  if (!isInteger(r)) co_return std::nullopt;
  // PTTL answers -2 for no key and -1 for a key without expiry; both become 0, no wait. Nullopt is
  // kept for not knowing.
  co_return std::chrono::milliseconds(std::max(0LL, r->integer));
}

awaitable<void> RedisCertStorage::setBackoff(const std::string& name,
                                             std::chrono::milliseconds delay) {
  (void)co_await cluster_->command("SET", cluster_->key("backoff", name), "1", "PX",
                                   std::to_string(delay.count()));
}

awaitable<bool> RedisCertStorage::publishHttpToken(const std::string& token,
                                                   const std::string& keyAuth) {
  auto r = co_await cluster_->command("SET", cluster_->key("http-01", token), keyAuth, "PX",
                                      std::string(kChallengeTtlMs));
  co_return isOk(r);
}

awaitable<std::optional<std::string>> RedisCertStorage::httpToken(const std::string& token) {
  auto r = co_await cluster_->command("GET", cluster_->key("http-01", token));
  if (!r || r->type != Reply::Type::string) co_return std::nullopt;
  co_return std::move(r->str);
}

// HSET can't set an expiry, so a second command does, and the certificate counts as published only
// when both are answered.
awaitable<bool> RedisCertStorage::publishValidationCert(const std::string& name, const Pair& pair) {
  const std::string key = cluster_->key("tls-alpn-01", name);
  if (!co_await storePair(key, pair)) co_return false;
  auto r = co_await cluster_->command("PEXPIRE", key, std::string(kChallengeTtlMs));
  co_return isInteger(r);
}

awaitable<std::optional<SharedCertStorage::Pair>> RedisCertStorage::validationCert(
    const std::string& name) {
  co_return co_await loadPair(cluster_->key("tls-alpn-01", name));
}

// The reply is ignored: if the DEL is lost, the expiry set at publishing removes the token.
awaitable<void> RedisCertStorage::withdrawHttpToken(const std::string& token) {
  (void)co_await cluster_->command("DEL", cluster_->key("http-01", token));
}

awaitable<void> RedisCertStorage::withdrawValidationCert(const std::string& name) {
  (void)co_await cluster_->command("DEL", cluster_->key("tls-alpn-01", name));
}

}  // namespace tc::cluster
