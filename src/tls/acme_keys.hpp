#pragma once
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

namespace tc::acme {

// Owning pointer to an OpenSSL object released with its free function.
template <auto Free>
struct OsslFree {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
template <class T, auto Free>
using Ossl = std::unique_ptr<T, OsslFree<Free>>;

using PKey = Ossl<EVP_PKEY, EVP_PKEY_free>;

// A fresh ECDSA P-256 key; null when the library fails.
PKey generateP256Key();

// PKCS#8 PEM of a private key; empty on failure.
std::string privateKeyPem(EVP_PKEY* key);

// Parses a PEM private key; null when it does not parse.
PKey loadPrivateKeyPem(std::string_view pem);

// Loads the PEM key at path, or creates a P-256 key there (mode 0600, written atomically) when
// the file does not exist. Null and the error text on failure.
PKey loadOrCreateKeyFile(const std::string& path, std::string& error);

// Base64url without padding (RFC 7515, section 2).
std::string base64url(std::string_view data);

// `bytes` random bytes from the CSPRNG in base64url: lock tokens, version tags.
std::string randomToken(std::size_t bytes);

// Raw SHA-256 digest (32 bytes).
std::string sha256(std::string_view data);

// The last OpenSSL error as text, clearing the queue.
std::string opensslError();

}  // namespace tc::acme
