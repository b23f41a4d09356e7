#pragma once
#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace tc::cluster {

// Encryption at rest of the private keys the cluster stores in Redis (TC_CLUSTER_KEY):
// AES-256-GCM under a key derived from the shared secret, stored as
// "sealed:v1:" + base64url(nonce || ciphertext || tag). Without a secret values pass as they are.
class Sealer {
 public:
  explicit Sealer(std::string_view secret);

  bool enabled() const { return enabled_; }
  std::string seal(std::string_view plain) const;
  // The plain text; nullopt when a sealed value does not open (another secret, or tampered).
  // Unsealed values pass, so instances can start sealing one after another.
  std::optional<std::string> open(std::string_view stored) const;

 private:
  bool enabled_ = false;
  std::array<unsigned char, 32> key_{};
};

}  // namespace tc::cluster
