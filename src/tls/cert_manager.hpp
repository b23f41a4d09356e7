#pragma once
#include <boost/asio/ssl/context.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.hpp"
#include "http/request.hpp"
#include "http/response_writer.hpp"
#include "tls/client_hello.hpp"

namespace tc {

// Error text when the name is refused, nullopt when admitted.
using HostPolicy = std::function<std::optional<std::string>(std::string_view name)>;

class CertStore;
class SharedCertStorage;

// Chooses the certificate of each handshake, obtains missing ones from the ACME CA and
// answers HTTP-01 challenges. With shared storage (cluster mode) certificates, the account
// key, challenge answers, issuance locks and back-off are shared with the other instances;
// CertDir stays the local cache.
class CertManager {
 public:
  CertManager(const Settings& settings, asio::any_io_executor control, HostPolicy policy,
              std::string contactEmail, std::shared_ptr<SharedCertStorage> shared = nullptr);
  ~CertManager();

  // The TLS context to complete this handshake with, or null to fail it. May wait for an
  // issuance; never blocks the calling event loop.
  awaitable<std::shared_ptr<asio::ssl::context>> getCertificate(const ClientHelloInfo& hello);

  // The context served for an admitted name right now, without waiting, reading disk or
  // issuing: null when the name is refused or has no usable certificate yet.
  std::shared_ptr<asio::ssl::context> servedCertificate(const std::string& name) const;

  // Obtains in the background, one after another, certificates for those names that have no
  // usable one yet, sharing attempts and back-off with the handshakes. Returns at once.
  void prepare(std::vector<std::string> names);

  // HTTP-01: answers every request under "/.well-known/acme-challenge/".
  awaitable<void> handleChallenge(http::ResponseWriter& w, const http::Request& req);

  CertStore& store() { return *store_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::shared_ptr<CertStore> store_;  // shared with the control-loop tasks
};

}  // namespace tc
