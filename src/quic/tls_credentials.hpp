#pragma once
// GnuTLS credentials for QUIC handshakes, built from the certificates the TCP listener serves.
// A name gets credentials only while the certificate manager serves it a certificate: a name
// without one yet gets it through a TCP handshake first, and a refused name gets none.
#include <gnutls/gnutls.h>

#include <memory>
#include <string>
#include <unordered_map>

namespace boost::asio::ssl {
class context;
}

namespace tc {
class CertManager;
}

namespace tc::quic {

using Credentials = std::shared_ptr<gnutls_certificate_credentials_st>;

// One per event loop: no lock. Entries follow renewals (the served context changes).
class CredentialCache {
 public:
  explicit CredentialCache(std::shared_ptr<CertManager> manager) : manager_(std::move(manager)) {}

  // Null when the name is refused or has no certificate yet. A session keeps the pointer it
  // was given, so a renewal never frees credentials a handshake still uses.
  Credentials find(const std::string& name);

 private:
  struct Entry {
    std::weak_ptr<boost::asio::ssl::context> source;  // what the TCP side served when built
    Credentials credentials;
  };
  std::shared_ptr<CertManager> manager_;
  std::unordered_map<std::string, Entry> entries_;
};

// Credentials from a PEM chain (leaf first) and key; null when they do not load.
Credentials loadCredentials(const std::string& chainPem, const std::string& keyPem);

}  // namespace tc::quic
