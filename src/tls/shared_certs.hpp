#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <unordered_map>

#include "http/async.hpp"

namespace tc {

// What several instances share about certificates (cluster mode): the pairs, the ACME account
// key, one issuance lock per name, the back-off after a failure and the challenge answers.
// Every call runs on the calling coroutine's event loop and never blocks it. A nullopt or
// `unavailable` result means the storage cannot be reached: the caller goes on with what it
// has locally.
class SharedCertStorage {
 public:
  struct Pair {
    std::string chainPem;
    std::string keyPem;
  };
  enum class LockResult { taken, busy, unavailable };
  using Versions = std::unordered_map<std::string, std::string>;  // name -> version

  virtual ~SharedCertStorage() = default;

  // Certificates. save returns the new version, empty when it was not stored.
  virtual awaitable<std::optional<Pair>> loadCertificate(const std::string& name) = 0;
  virtual awaitable<std::string> saveCertificate(const std::string& name, const Pair& pair) = 0;
  virtual awaitable<std::optional<Versions>> versions() = 0;

  // The cluster's account key: the stored one, or `offered` when none was stored yet.
  virtual awaitable<std::optional<std::string>> accountKey(const std::string& offered) = 0;

  // The issuance lock of a name, held by whoever knows the token, for lease() unless renewed.
  virtual awaitable<LockResult> tryLock(const std::string& name, const std::string& token) = 0;
  virtual awaitable<bool> renewLock(const std::string& name, const std::string& token) = 0;
  virtual awaitable<void> unlock(const std::string& name, const std::string& token) = 0;
  virtual std::chrono::milliseconds lease() const = 0;

  // Back-off after a failed order: how long is left (zero: none), and setting it.
  virtual awaitable<std::optional<std::chrono::milliseconds>> backoffLeft(
      const std::string& name) = 0;
  virtual awaitable<void> setBackoff(const std::string& name, std::chrono::milliseconds delay) = 0;

  // Challenge answers, published while an order runs so any instance can answer the CA.
  virtual awaitable<bool> publishHttpToken(const std::string& token,
                                           const std::string& keyAuth) = 0;
  virtual awaitable<std::optional<std::string>> httpToken(const std::string& token) = 0;
  virtual awaitable<bool> publishValidationCert(const std::string& name, const Pair& pair) = 0;
  virtual awaitable<std::optional<Pair>> validationCert(const std::string& name) = 0;
  virtual awaitable<void> withdrawHttpToken(const std::string& token) = 0;
  virtual awaitable<void> withdrawValidationCert(const std::string& name) = 0;
};

}  // namespace tc
