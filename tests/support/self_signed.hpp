/*
 * Builds a certificate with a fresh P-256 key, signs it with that same key and returns both as PEM
 * text, certificate first.
 */
#pragma once
// Self-signed certificates for tests that need a stored pair with a chosen validity.
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <string>
#include <utility>

#include "tls/acme_keys.hpp"

namespace tc::testing {

// A self-signed pair for name valid from now+from to now+until (seconds).
inline std::pair<std::string, std::string> selfSigned(const std::string& name, long from,
                                                      long until) {
  acme::PKey key = acme::generateP256Key();
  acme::Ossl<X509, X509_free> x(X509_new());
  // The version field counts from zero, so 2 means X.509 v3, which extensions such as the
  // subjectAltName below require.
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 7);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), from);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), until);
  X509_set_pubkey(x.get(), key.get());
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  // Issuer equal to subject makes the certificate self-issued.
  X509_set_issuer_name(x.get(), X509_get_subject_name(x.get()));
  std::string san = "DNS:" + name;
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san.c_str());
  X509_add_ext(x.get(), ext, -1);
  X509_EXTENSION_free(ext);
  // The signature covers the fields set above, so signing has to come last.
  X509_sign(x.get(), key.get(), EVP_sha256());
  acme::Ossl<BIO, BIO_free> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), x.get());
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  // data points into bio's own buffer; the string copies it before bio is freed.
  return {std::string(data, std::size_t(n)), acme::privateKeyPem(key.get())};
}

}  // namespace tc::testing
