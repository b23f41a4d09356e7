/*
 * Turns a P-256 key into the texts and signatures that ACME requests carry. jwk() serialises the
 * public half and jwkThumbprint() hashes exactly that text, while jwsSign() encodes header and
 * payload, has signES256() sign the encoded pair and wraps all three in JSON. Failures come back
 * as an empty string or nullopt, so callers must test the result before sending it.
 */
#include "tls/acme_jws.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>

#include <memory>
#include <vector>

#include "tls/acme_keys.hpp"

namespace tc::acme {
namespace {

constexpr int kCoordBytes = 32;  // P-256

using Bn = Ossl<BIGNUM, BN_free>;

// The fixed width matters: a coordinate that happens to fit in 31 bytes comes out with a leading
// zero byte, so a key has one JWK and one thumbprint. A number wider than 32 bytes makes
// BN_bn2binpad fail.
std::optional<std::string> paddedParam(EVP_PKEY* key, const char* name) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) return std::nullopt;
  Bn bn(raw);
  std::string out(kCoordBytes, '\0');
  if (BN_bn2binpad(bn.get(), reinterpret_cast<unsigned char*>(out.data()), kCoordBytes) !=
      kCoordBytes)
    return std::nullopt;
  return out;
}

bool isP256(EVP_PKEY* key) {
  char group[32] = {};
  std::size_t len = 0;
  return key && EVP_PKEY_is_a(key, "EC") &&
         EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                        &len) == 1 &&
         std::string_view(group, len) == "prime256v1";
}

}  // namespace

std::string jwk(EVP_PKEY* key) {
  if (!isP256(key)) return {};
  auto x = paddedParam(key, OSSL_PKEY_PARAM_EC_PUB_X);
  auto y = paddedParam(key, OSSL_PKEY_PARAM_EC_PUB_Y);
  if (!x || !y) return {};
  return R"({"crv":"P-256","kty":"EC","x":")" + base64url(*x) + R"(","y":")" + base64url(*y) +
         R"("})";
}

std::string jwkThumbprint(EVP_PKEY* key) {
  std::string j = jwk(key);
  // An empty jwk stays empty here; hashing it would give a plausible digest that belongs to no
  // key.
  return j.empty() ? std::string() : base64url(sha256(j));
}

std::string keyAuthorization(std::string_view token, std::string_view thumbprint) {
  std::string out(token);
  out += '.';
  out += thumbprint;
  return out;
}

std::optional<std::string> signES256(EVP_PKEY* key, std::string_view data) {
  Ossl<EVP_MD_CTX, EVP_MD_CTX_free> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1)
    return std::nullopt;
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t len = 0;
  if (EVP_DigestSign(ctx.get(), nullptr, &len, in, data.size()) != 1) return std::nullopt;
  // The first call gives only an upper bound, 72 bytes for P-256; the second sets len to the real
  // DER size, which the parser below must use instead of der.size().
  std::vector<unsigned char> der(len);
  if (EVP_DigestSign(ctx.get(), der.data(), &len, in, data.size()) != 1) return std::nullopt;

  // OpenSSL yields a DER SEQUENCE {r, s}; JWS wants the fixed-width concatenation.
  const unsigned char* p = der.data();
  Ossl<ECDSA_SIG, ECDSA_SIG_free> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len)));
  if (!sig) return std::nullopt;
  std::string out(2 * kCoordBytes, '\0');
  auto* raw = reinterpret_cast<unsigned char*>(out.data());
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), raw, kCoordBytes) != kCoordBytes ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), raw + kCoordBytes, kCoordBytes) != kCoordBytes)
    return std::nullopt;
  return out;
}

std::optional<std::string> jwsSign(EVP_PKEY* key, std::string_view protectedHeader,
                                   std::string_view payload) {
  // The signature covers the encoded text, so these same two strings must go into the JSON. An
  // empty payload leaves nothing after the dot in the signed text.
  std::string protected64 = base64url(protectedHeader);
  std::string payload64 = base64url(payload);
  auto sig = signES256(key, protected64 + "." + payload64);
  if (!sig) return std::nullopt;
  return R"({"protected":")" + protected64 + R"(","payload":")" + payload64 +
         R"(","signature":")" + base64url(*sig) + R"("})";
}

}  // namespace tc::acme
