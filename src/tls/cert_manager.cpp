#include "tls/cert_manager.hpp"

#include "http/response_writer.hpp"
#include "tls/cert_store.hpp"
#include "tls/tls_context.hpp"

namespace tc {

bool ClientHelloInfo::offers(std::string_view proto) const {
  for (const auto& p : alpn)
    if (p == proto) return true;
  return false;
}

struct CertManager::Impl {
  HostPolicy policy;
  std::shared_ptr<asio::ssl::context> refusing = makeRefusingContext();
};

CertManager::CertManager(const Settings& settings, asio::any_io_executor, HostPolicy policy,
                         std::string)
    : impl_(std::make_unique<Impl>()), store_(std::make_unique<CertStore>(settings.CertDir)) {
  impl_->policy = std::move(policy);
}

CertManager::~CertManager() = default;

awaitable<std::shared_ptr<asio::ssl::context>> CertManager::getCertificate(
    const ClientHelloInfo& hello) {
  if (hello.serverName.empty() || impl_->policy(hello.serverName)) co_return nullptr;
  co_return store_->find(hello.serverName);
}

awaitable<void> CertManager::handleChallenge(http::ResponseWriter& w, const http::Request& req) {
  if (auto refused = impl_->policy(req.host)) {
    co_await http::plainError(w, 403, *refused);
    co_return;
  }
  co_await http::plainError(w, 404, "no pending challenge for this token");
}

}  // namespace tc
