// Sealing of the private keys stored in Redis.
#include "cluster/sealing.hpp"

#include <gtest/gtest.h>

namespace tc::cluster {
namespace {

TEST(ClusterSealing, OpensOnlyWithTheSameSecretAndUntampered) {
  const std::string pem = "-----BEGIN PRIVATE KEY-----\nMIGHAgEA\n-----END PRIVATE KEY-----\n";
  Sealer sealer("secret one"), same("secret one"), other("secret two"), none({});

  const std::string sealed = sealer.seal(pem);
  EXPECT_TRUE(sealed.starts_with("sealed:v1:"));
  EXPECT_EQ(sealed.find("PRIVATE KEY"), std::string::npos);
  EXPECT_NE(sealer.seal(pem), sealed) << "a fresh nonce every time";
  EXPECT_EQ(same.open(sealed), pem);

  EXPECT_EQ(other.open(sealed), std::nullopt) << "another secret";
  EXPECT_EQ(none.open(sealed), std::nullopt) << "no secret";
  std::string tampered = sealed;
  tampered[tampered.size() / 2] ^= 1;
  EXPECT_EQ(sealer.open(tampered), std::nullopt);
  EXPECT_EQ(sealer.open(sealed.substr(0, 20)), std::nullopt) << "truncated";

  // Without a secret values pass unchanged, and unsealed values open with one (rollout).
  EXPECT_EQ(none.seal(pem), pem);
  EXPECT_EQ(sealer.open(pem), pem);
  EXPECT_EQ(same.open(sealer.seal("")), "");
}

}  // namespace
}  // namespace tc::cluster
