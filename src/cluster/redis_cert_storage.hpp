#pragma once
#include <memory>

#include "cluster/cluster.hpp"
#include "cluster/sealing.hpp"
#include "tls/shared_certs.hpp"

namespace tc::cluster {

// Certificate storage in Redis. Keys, under the cluster's prefix:
//   cert:<name>      hash {chain, key}: the pair in PEM
//   cert-versions    hash name -> version, changed on every store; instances poll it
//   account-key      the ACME account key (PEM), set once for the cluster
//   lock:<name>      issuance lock: a random token, with a lease (PX)
//   backoff:<name>   present while the name backs off after a failed order (PX)
//   http-01:<token>  HTTP-01 key authorization while an order runs (PX)
//   tls-alpn-01:<name> hash {chain, key}: the validation certificate while an order runs (PX)
// Private keys (certificates', validation certificates' and the account's) are sealed with
// TC_CLUSTER_KEY when it is set, and stored as in CertDir otherwise: either way Redis must be
// reachable only by the cluster (a private network or rediss://, with a password).
class RedisCertStorage final : public SharedCertStorage {
 public:
  RedisCertStorage(std::shared_ptr<Cluster> cluster, std::chrono::milliseconds lease,
                   Sealer sealer = Sealer({}))
      : cluster_(std::move(cluster)), lease_(lease), sealer_(std::move(sealer)) {}

  awaitable<std::optional<Pair>> loadCertificate(const std::string& name) override;
  awaitable<std::string> saveCertificate(const std::string& name, const Pair& pair) override;
  awaitable<std::optional<Versions>> versions() override;
  awaitable<std::optional<std::string>> accountKey(const std::string& offered) override;
  awaitable<LockResult> tryLock(const std::string& name, const std::string& token) override;
  awaitable<bool> renewLock(const std::string& name, const std::string& token) override;
  awaitable<void> unlock(const std::string& name, const std::string& token) override;
  std::chrono::milliseconds lease() const override { return lease_; }
  awaitable<std::optional<std::chrono::milliseconds>> backoffLeft(const std::string& name) override;
  awaitable<void> setBackoff(const std::string& name, std::chrono::milliseconds delay) override;
  awaitable<bool> publishHttpToken(const std::string& token, const std::string& keyAuth) override;
  awaitable<std::optional<std::string>> httpToken(const std::string& token) override;
  awaitable<bool> publishValidationCert(const std::string& name, const Pair& pair) override;
  awaitable<std::optional<Pair>> validationCert(const std::string& name) override;
  awaitable<void> withdrawHttpToken(const std::string& token) override;
  awaitable<void> withdrawValidationCert(const std::string& name) override;

 private:
  awaitable<bool> storePair(const std::string& key, const Pair& pair);
  awaitable<std::optional<Pair>> loadPair(const std::string& key);

  std::shared_ptr<Cluster> cluster_;
  std::chrono::milliseconds lease_;
  Sealer sealer_;
};

}  // namespace tc::cluster
