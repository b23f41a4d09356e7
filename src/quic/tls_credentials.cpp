#include "quic/tls_credentials.hpp"

#include "tls/cert_manager.hpp"
#include "tls/cert_store.hpp"

namespace tc::quic {

Credentials loadCredentials(const std::string& chainPem, const std::string& keyPem) {
  gnutls_certificate_credentials_t raw = nullptr;
  if (gnutls_certificate_allocate_credentials(&raw) != 0) return nullptr;
  Credentials creds(raw, gnutls_certificate_free_credentials);
  gnutls_datum_t cert{reinterpret_cast<unsigned char*>(const_cast<char*>(chainPem.data())),
                      static_cast<unsigned>(chainPem.size())};
  gnutls_datum_t key{reinterpret_cast<unsigned char*>(const_cast<char*>(keyPem.data())),
                     static_cast<unsigned>(keyPem.size())};
  if (gnutls_certificate_set_x509_key_mem2(raw, &cert, &key, GNUTLS_X509_FMT_PEM, nullptr, 0) < 0)
    return nullptr;
  return creds;
}

Credentials CredentialCache::find(const std::string& name) {
  auto served = manager_->servedCertificate(name);
  if (!served) return nullptr;
  auto it = entries_.find(name);
  if (it != entries_.end() && it->second.source.lock() == served) return it->second.credentials;
  // First use on this loop, or renewed since: the files of the served pair (small, cached by
  // the kernel; once per name and renewal per loop).
  auto stored = manager_->store().load(name);
  if (!stored) return nullptr;
  Credentials creds = loadCredentials(stored->chainPem, stored->keyPem);
  if (!creds) return nullptr;
  entries_[name] = Entry{served, creds};
  return creds;
}

}  // namespace tc::quic
