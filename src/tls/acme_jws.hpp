#pragma once
#include <openssl/evp.h>

#include <optional>
#include <string>
#include <string_view>

namespace tc::acme {

// The public JWK of a P-256 key with its members in lexicographic order and no white space,
// the form the thumbprint hashes (RFC 7638): {"crv":"P-256","kty":"EC","x":"..","y":".."}.
// Empty when the key is not a P-256 key.
std::string jwk(EVP_PKEY* key);

// base64url(SHA-256(jwk)).
std::string jwkThumbprint(EVP_PKEY* key);

// token "." thumbprint (RFC 8555, section 8.1).
std::string keyAuthorization(std::string_view token, std::string_view thumbprint);

// ES256 signature in the JWS form: r and s as 32-byte big-endian numbers, concatenated.
std::optional<std::string> signES256(EVP_PKEY* key, std::string_view data);

// A flattened JWS JSON object (RFC 7515, section 7.2.2) over payload, which is sent as is
// (empty for POST-as-GET). protectedHeader is the serialised protected header.
std::optional<std::string> jwsSign(EVP_PKEY* key, std::string_view protectedHeader,
                                   std::string_view payload);

}  // namespace tc::acme
