#pragma once
#include <openssl/evp.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tc::acme {

// DER of a PKCS#10 request for one DNS name (subject CN and subjectAltName), signed with key.
// Empty on failure.
std::string makeCsrDer(EVP_PKEY* key, const std::string& name);

struct PemPair {
  std::string certPem;
  std::string keyPem;
};

// The self-signed TLS-ALPN-01 validation certificate for name (RFC 8737): subjectAltName with
// the name and the critical acmeIdentifier extension holding SHA-256(keyAuthorization), on a
// fresh P-256 key. Nullopt on failure.
std::optional<PemPair> makeValidationCert(const std::string& name,
                                          std::string_view keyAuthorization);

struct CertInfo {
  std::chrono::system_clock::time_point notBefore;
  std::chrono::system_clock::time_point notAfter;
};

// Validity of the first certificate of a PEM chain.
std::optional<CertInfo> leafInfo(std::string_view chainPem);

// True when the chain's first certificate is for name and belongs to the private key.
bool leafMatches(std::string_view chainPem, std::string_view keyPem, const std::string& name);

}  // namespace tc::acme
