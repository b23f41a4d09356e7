#include "tls/cert_manager.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "util/metrics.hpp"
#include "tls/acme_client.hpp"
#include "tls/acme_x509.hpp"
#include "tls/cert_status.hpp"
#include "tls/cert_store.hpp"
#include "tls/tls_context.hpp"
#include "util/os_file.hpp"
#include "util/process_log.hpp"

// g++ 12 warns falsely about the awaitable frames' operator delete.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace tc {
namespace {

using namespace std::chrono_literals;
using SslContext = std::shared_ptr<asio::ssl::context>;
using SysClock = std::chrono::system_clock;

constexpr std::string_view kChallengePrefix = "/.well-known/acme-challenge/";
constexpr std::string_view kAcmeTlsProtocol = "acme-tls/1";
// A failed name waits this long before the next attempt, doubling up to the maximum.
constexpr auto kFirstBackoff = std::chrono::seconds(60);
constexpr auto kMaxBackoff = std::chrono::seconds(3600);
// Renewal looks at the stored certificates shortly after start-up (the listeners must be up to
// answer challenges) and then every hour.
constexpr auto kFirstRenewalPass = std::chrono::seconds(5);
constexpr auto kRenewalInterval = std::chrono::seconds(3600);
constexpr std::string_view kAccountKeyFile = "acme+account.key";  // '+' is never in a host name

// Names become file names in CertDir and go to the CA: accept only plain DNS names.
bool validDnsName(std::string_view name) {
  if (name.empty() || name.size() > 253 || name.front() == '.' || name.back() == '.') return false;
  char prev = '.';
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              (c == '.' && prev != '.');
    if (!ok) return false;
    prev = c;
  }
  return true;
}

// A CA certifies names, not addresses.
bool isIpLiteral(std::string_view name) {
  boost::system::error_code ec;
  (void)asio::ip::make_address(name, ec);
  return !ec;
}

// Renew once a third of the lifetime is left.
bool renewalDue(SysClock::time_point notBefore, SysClock::time_point notAfter) {
  return SysClock::now() >= notAfter - (notAfter - notBefore) / 3;
}

}  // namespace

bool ClientHelloInfo::offers(std::string_view proto) const {
  return std::find(alpn.begin(), alpn.end(), proto) != alpn.end();
}

// Everything the manager shares with its control-loop coroutines, which may outlive it.
struct CertManagerState : acme::ChallengeResponder,
                          std::enable_shared_from_this<CertManagerState> {
  struct Served {
    SslContext ctx;
    SysClock::time_point notBefore;
    SysClock::time_point notAfter;
  };
  // One issuance, awaited by every handshake that needs it.
  struct Issuance {
    explicit Issuance(asio::any_io_executor ex) : done(ex, asio::steady_timer::time_point::max()) {}
    asio::steady_timer done;  // cancelled when the result is in
    bool finished = false;
    SslContext result;
  };
  struct Backoff {
    std::chrono::steady_clock::time_point retryAt;
    std::chrono::seconds delay{0};
  };

  CertManagerState(const Settings& settings, asio::any_io_executor controlEx, HostPolicy hostPolicy,
                   std::shared_ptr<CertStore> certStore, std::string contact)
      : control(asio::make_strand(std::move(controlEx))),
        policy(std::move(hostPolicy)),
        store(std::move(certStore)),
        client(acme::ClientOptions{settings.acmeDirectory,
                                   joinPath(settings.CertDir, kAccountKeyFile),
                                   std::move(contact), settings.acmeChallenge},
               *this),
        statusPath(certStatusPath(settings.CertDir)),
        renewTimer(control) {
    // A server that starts has nothing under way: what an earlier run left is out of date.
    (void)removePath(statusPath);
  }

  // ChallengeResponder, called on the control strand by the client.
  bool present(const acme::Challenge& c, std::string& error) override {
    if (c.type == acme::kHttp01) {
      std::lock_guard lock(challengeMu);
      httpTokens[c.token] = c.keyAuthorization;
      return true;
    }
    auto cert = acme::makeValidationCert(c.name, c.keyAuthorization);
    SslContext ctx = cert ? makeAcmeTlsContext(cert->certPem, cert->keyPem, error) : nullptr;
    if (!ctx) {
      if (error.empty()) error = "cannot make the tls-alpn-01 certificate";
      return false;
    }
    std::lock_guard lock(challengeMu);
    alpnCerts[c.name] = std::move(ctx);
    return true;
  }

  void cleanup(const acme::Challenge& c) override {
    std::lock_guard lock(challengeMu);
    if (c.type == acme::kHttp01) {
      httpTokens.erase(c.token);
    } else {
      alpnCerts.erase(c.name);
    }
  }

  SslContext servedContext(const std::string& name) {
    std::shared_lock lock(certsMu);
    auto it = certs.find(name);
    if (it == certs.end() || SysClock::now() >= it->second.notAfter) return nullptr;
    return it->second.ctx;
  }

  void install(const std::string& name, SslContext ctx, SysClock::time_point notBefore,
               SysClock::time_point notAfter) {
    std::unique_lock lock(certsMu);
    certs[name] = Served{std::move(ctx), notBefore, notAfter};
  }

  // A certificate from an earlier run, when the store has one that has not expired.
  SslContext loadStored(const std::string& name) {
    auto stored = store->load(name);
    if (!stored || SysClock::now() >= stored->notAfter) return nullptr;
    SslContext ctx = store->find(name);
    if (ctx) install(name, ctx, stored->notBefore, stored->notAfter);
    return ctx;
  }

  // Control strand: the context for an admitted name, issuing a certificate when none is
  // usable. Null when issuance fails or the name is backing off.
  awaitable<SslContext> obtain(std::string name) {
    try {
      if (auto ctx = servedContext(name)) co_return ctx;
      if (auto ctx = loadStored(name)) co_return ctx;
      if (auto it = backoff.find(name);
          it != backoff.end() && std::chrono::steady_clock::now() < it->second.retryAt)
        co_return nullptr;
      co_return co_await issue(name);
    } catch (const std::exception& e) {
      logf("[Proxy] Certificate for %s: %s", name.c_str(), e.what());
    }
    co_return nullptr;
  }

  // Control strand: joins the running issuance for name or starts one.
  awaitable<SslContext> issue(const std::string& name) {
    std::shared_ptr<Issuance> mine = inflight[name];
    if (!mine) {
      mine = std::make_shared<Issuance>(control);
      inflight[name] = mine;
      asio::co_spawn(
          control,
          [self = shared_from_this(), name, mine] { return self->runIssuance(name, mine); },
          asio::detached);
    }
    if (!mine->finished) co_await mine->done.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return mine->result;
  }

  awaitable<void> runIssuance(std::string name, std::shared_ptr<Issuance> iss) {
    attempts[name] = CertAttempt{};
    saveAttempts();
    std::string error;
    SslContext ctx;
    try {
      ctx = co_await issueNow(name, error);
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (ctx) {
      backoff.erase(name);
      attempts.erase(name);
    } else {
      metrics::acmeOrderFailed();
      auto& b = backoff[name];
      b.delay = b.delay.count() == 0 ? kFirstBackoff : std::min(b.delay * 2, kMaxBackoff);
      b.retryAt = std::chrono::steady_clock::now() + b.delay;
      logf("[Proxy] Certificate for %s failed: %s (next attempt in %llds)", name.c_str(),
           error.c_str(), static_cast<long long>(b.delay.count()));
      attempts[name] = CertAttempt{CertAttempt::State::failed, error, SysClock::now() + b.delay};
    }
    saveAttempts();
    inflight.erase(name);
    iss->result = std::move(ctx);
    iss->finished = true;
    iss->done.cancel();
  }

  awaitable<SslContext> issueNow(const std::string& name, std::string& error) {
    auto issued = co_await client.obtain(name, error);
    if (!issued) co_return nullptr;
    auto info = acme::leafInfo(issued->chainPem);
    if (!info) {
      error = "the issued certificate does not parse";
      co_return nullptr;
    }
    if (!store->save(name, issued->chainPem, issued->keyPem, error)) co_return nullptr;
    SslContext ctx = store->find(name);
    if (!ctx) {
      error = "the issued certificate does not load";
      co_return nullptr;
    }
    install(name, ctx, info->notBefore, info->notAfter);
    logf("[Proxy] Certificate for %s obtained (valid until %s)", name.c_str(),
         utcMinute(info->notAfter).c_str());
    co_return ctx;
  }

  // Control strand: what the certs command reads. A failure to write only costs the view.
  void saveAttempts() {
    (void)writeWholeFile(statusPath, formatCertAttempts(attempts), 0600, true);
  }

  // Control strand: certificates for configured names that have none usable yet, one after
  // another, so a site's first visitor does not wait for its issuance. Attempts and back-off
  // are the handshakes' own.
  awaitable<void> prepare(std::vector<std::string> names) {
    for (const std::string& name : names) {
      if (stopped) co_return;
      if (!validDnsName(name) || isIpLiteral(name) || policy(name)) continue;
      if (servedContext(name) || loadStored(name)) continue;
      if (auto it = backoff.find(name);
          it != backoff.end() && std::chrono::steady_clock::now() < it->second.retryAt)
        continue;
      try {
        co_await issue(name);
      } catch (const std::exception& e) {
        logf("[Proxy] Certificate for %s: %s", name.c_str(), e.what());
      }
    }
  }

  // Control strand: renews every stored certificate of an admitted name that is due.
  awaitable<void> renewalLoop() {
    renewTimer.expires_after(kFirstRenewalPass);
    for (;;) {
      co_await renewTimer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (stopped) co_return;
      try {
        co_await renewDue();
      } catch (const std::exception& e) {
        logf("[Proxy] Certificate renewal: %s", e.what());
      }
      if (stopped) co_return;
      renewTimer.expires_after(kRenewalInterval);
    }
  }

  awaitable<void> renewDue() {
    for (const std::string& name : storedNames()) {
      if (stopped) co_return;
      if (policy(name)) continue;  // no longer served: let it lapse
      auto stored = store->load(name);
      if (!stored || !renewalDue(stored->notBefore, stored->notAfter)) continue;
      if (auto it = backoff.find(name);
          it != backoff.end() && std::chrono::steady_clock::now() < it->second.retryAt)
        continue;
      // Handshakes keep the current certificate until the new one is installed.
      co_await issue(name);
    }
  }

  std::vector<std::string> storedNames() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(store->dir(), ec)) {
      const auto& p = entry.path();
      if (p.extension() != ".crt") continue;
      std::string name = p.stem().string();
      if (validDnsName(name)) names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  asio::strand<asio::any_io_executor> control;
  HostPolicy policy;
  std::shared_ptr<CertStore> store;

  // Served certificates, read by every handshake.
  std::shared_mutex certsMu;
  std::unordered_map<std::string, Served> certs;

  // Challenge answers, read by handshakes and HTTP requests on the workers.
  std::mutex challengeMu;
  std::unordered_map<std::string, std::string> httpTokens;  // token -> key authorization
  std::unordered_map<std::string, SslContext> alpnCerts;    // name -> validation context

  // Control strand only.
  acme::Client client;
  std::string statusPath;
  CertAttempts attempts;
  std::unordered_map<std::string, std::shared_ptr<Issuance>> inflight;
  std::unordered_map<std::string, Backoff> backoff;
  asio::steady_timer renewTimer;
  bool stopped = false;
};

struct CertManager::Impl {
  std::shared_ptr<CertManagerState> state;
};

CertManager::CertManager(const Settings& settings, asio::any_io_executor control,
                         HostPolicy policy, std::string contactEmail)
    : store_(std::make_shared<CertStore>(settings.CertDir)) {
  // Without TC_SSL_EMAIL the account is registered without contact: CAs refuse placeholder
  // addresses such as admin@localhost, and a refused registration would mean no certificates.
  std::string contact = contactEmail == settings.placeholderContact ? std::string() : contactEmail;
  auto state = std::make_shared<CertManagerState>(settings, std::move(control), std::move(policy),
                                                  store_, std::move(contact));
  asio::co_spawn(state->control, [state]() { return state->renewalLoop(); }, asio::detached);
  impl_ = std::make_unique<Impl>(Impl{std::move(state)});
}

CertManager::~CertManager() {
  // Coroutines on the control loop hold the state; stop the renewal loop so it lets go.
  asio::post(impl_->state->control, [state = impl_->state] {
    state->stopped = true;
    state->renewTimer.cancel();
  });
}

awaitable<std::shared_ptr<asio::ssl::context>> CertManager::getCertificate(
    const ClientHelloInfo& hello) {
  const std::string& name = hello.serverName;
  if (!validDnsName(name)) co_return nullptr;  // no SNI, or nothing a CA would sign
  auto& state = impl_->state;

  // A validator offering "acme-tls/1" gets the validation certificate or nothing.
  if (hello.offers(kAcmeTlsProtocol)) {
    std::lock_guard lock(state->challengeMu);
    auto it = state->alpnCerts.find(name);
    co_return it == state->alpnCerts.end() ? nullptr : it->second;
  }

  if (state->policy(name)) co_return nullptr;
  if (auto ctx = state->servedContext(name)) co_return ctx;
  // Disk and CA work happen on the control loop; this handshake waits, others go on. The
  // task is a named local: g++ 12 mishandles temporaries that live across a co_await.
  std::shared_ptr<CertManagerState> keep = state;
  auto task = keep->obtain(name);
  co_return co_await asio::co_spawn(keep->control, std::move(task), asio::use_awaitable);
}

void CertManager::prepare(std::vector<std::string> names) {
  auto state = impl_->state;
  asio::co_spawn(
      state->control,
      [state, names = std::move(names)]() mutable { return state->prepare(std::move(names)); },
      asio::detached);
}

awaitable<void> CertManager::handleChallenge(http::ResponseWriter& w, const http::Request& req) {
  auto& state = impl_->state;
  if (auto refusal = state->policy(req.host)) {
    co_await http::plainError(w, 403, *refusal);
    co_return;
  }
  std::string_view token = req.path;
  token.remove_prefix(std::min(token.size(), kChallengePrefix.size()));
  std::string keyAuth;
  {
    std::lock_guard lock(state->challengeMu);
    auto it = state->httpTokens.find(std::string(token));
    if (it != state->httpTokens.end()) keyAuth = it->second;
  }
  if (keyAuth.empty()) {
    co_await http::plainError(w, 404, "no pending challenge for this token");
    co_return;
  }
  w.header().set("Content-Type", "text/plain");
  w.writeHeader(200);
  co_await w.write(keyAuth);
}

}  // namespace tc
