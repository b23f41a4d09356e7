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
#include "tls/acme_keys.hpp"
#include "tls/acme_x509.hpp"
#include "tls/cert_status.hpp"
#include "tls/cert_store.hpp"
#include "tls/shared_certs.hpp"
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
// Cluster mode: while another instance holds a name's issuance lock, look for its result this
// often, for at most as long as an order of our own may take.
constexpr auto kLockPoll = std::chrono::seconds(1);
constexpr auto kLockWait = std::chrono::seconds(180);

// ACME tokens are base64url; anything else is not worth asking the cluster about.
bool plausibleToken(std::string_view token) {
  if (token.empty() || token.size() > 128) return false;
  return std::all_of(token.begin(), token.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '_';
  });
}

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

  // The issuance lock's renewals, stopped when the order is over.
  struct LeaseKeeper {
    explicit LeaseKeeper(asio::any_io_executor ex) : timer(std::move(ex)) {}
    asio::steady_timer timer;
    bool done = false;
  };

  CertManagerState(const Settings& settings, asio::any_io_executor controlEx, HostPolicy hostPolicy,
                   std::shared_ptr<CertStore> certStore, std::string contact,
                   std::shared_ptr<SharedCertStorage> sharedStorage)
      : control(asio::make_strand(std::move(controlEx))),
        policy(std::move(hostPolicy)),
        store(std::move(certStore)),
        shared(std::move(sharedStorage)),
        accountKeyPath(joinPath(settings.CertDir, kAccountKeyFile)),
        syncInterval(settings.clusterSyncInterval),
        client(acme::ClientOptions{settings.acmeDirectory, accountKeyPath,
                                   std::move(contact), settings.acmeChallenge},
               *this),
        statusPath(certStatusPath(settings.CertDir)),
        renewTimer(control),
        syncTimer(control) {
    // A server that starts has nothing under way: what an earlier run left is out of date.
    (void)removePath(statusPath);
  }

  // ChallengeResponder, called on the control strand by the client.
  // The answer is up here at once and, in a cluster, for every instance before the CA is
  // told to validate. Without Redis only this instance answers, as on a single machine.
  awaitable<bool> present(const acme::Challenge& c, std::string& error) override {
    bool published = true;
    if (c.type == acme::kHttp01) {
      {
        std::lock_guard lock(challengeMu);
        httpTokens[c.token] = c.keyAuthorization;
      }
      if (shared) published = co_await shared->publishHttpToken(c.token, c.keyAuthorization);
    } else {
      auto cert = acme::makeValidationCert(c.name, c.keyAuthorization);
      SslContext ctx = cert ? makeAcmeTlsContext(cert->certPem, cert->keyPem, error) : nullptr;
      if (!ctx) {
        if (error.empty()) error = "cannot make the tls-alpn-01 certificate";
        co_return false;
      }
      {
        std::lock_guard lock(challengeMu);
        alpnCerts[c.name] = std::move(ctx);
      }
      if (shared) {
        // Named: g++ 12 destroys braced temporaries that live across a co_await twice.
        const SharedCertStorage::Pair pair{cert->certPem, cert->keyPem};
        published = co_await shared->publishValidationCert(c.name, pair);
      }
    }
    if (!published)
      logf("[Proxy] Certificate for %s: the %s answer is not in the cluster storage; only this "
           "instance answers the CA",
           c.name.c_str(), c.type.c_str());
    co_return true;
  }

  void cleanup(const acme::Challenge& c) override {
    {
      std::lock_guard lock(challengeMu);
      if (c.type == acme::kHttp01) {
        httpTokens.erase(c.token);
      } else {
        alpnCerts.erase(c.name);
      }
    }
    // The published answers expire by themselves; removing them is tidiness.
    if (shared)
      asio::co_spawn(control, [self = shared_from_this(), c] { return self->withdraw(c); },
                     asio::detached);
  }

  awaitable<void> withdraw(acme::Challenge c) {
    if (c.type == acme::kHttp01) {
      co_await shared->withdrawHttpToken(c.token);
    } else {
      co_await shared->withdrawValidationCert(c.name);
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
      if (shared)
        if (auto ctx = co_await pickUp(name, false)) co_return ctx;
      if (backingOff(name)) co_return nullptr;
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
      // Not a conditional expression: g++ 12 mishandles co_await in one.
      if (shared) {
        ctx = co_await issueShared(name, error);
      } else {
        ctx = co_await issueNow(name, error);
      }
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (ctx) {
      backoff.erase(name);
      attempts.erase(name);
    } else {
      metrics::acmeOrderFailed();
      auto& b = backoff[name];
      b.delay = nextBackoff(name);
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

  std::chrono::seconds nextBackoff(const std::string& name) const {
    auto it = backoff.find(name);
    if (it == backoff.end() || it->second.delay.count() == 0) return kFirstBackoff;
    return std::min(it->second.delay * 2, kMaxBackoff);
  }

  bool backingOff(const std::string& name) const {
    auto it = backoff.find(name);
    return it != backoff.end() && std::chrono::steady_clock::now() < it->second.retryAt;
  }

  // Control strand, cluster mode: the certificate another instance stored for name, installed
  // and cached in CertDir. With `fresh`, one that is due for renewal does not count.
  awaitable<SslContext> pickUp(const std::string& name, bool fresh) {
    auto pair = co_await shared->loadCertificate(name);
    if (!pair || !acme::leafMatches(pair->chainPem, pair->keyPem, name)) co_return nullptr;
    auto info = acme::leafInfo(pair->chainPem);
    if (!info || SysClock::now() >= info->notAfter) co_return nullptr;
    if (fresh && renewalDue(info->notBefore, info->notAfter)) co_return nullptr;
    auto local = store->load(name);
    if (!local || local->chainPem != pair->chainPem) {
      std::string error;
      if (!store->save(name, pair->chainPem, pair->keyPem, error)) {
        logf("[Proxy] Certificate for %s from the cluster storage: %s", name.c_str(),
             error.c_str());
        co_return nullptr;
      }
      logf("[Proxy] Certificate for %s taken from the cluster storage (valid until %s)",
           name.c_str(), utcMinute(info->notAfter).c_str());
    }
    SslContext ctx = store->find(name);
    if (ctx) install(name, ctx, info->notBefore, info->notAfter);
    co_return ctx;
  }

  // Control strand, cluster mode: one order per name in the cluster. The holder of the name's
  // lock orders; the others wait for its result. When Redis cannot be reached this instance
  // orders alone, as a single machine would.
  awaitable<SslContext> issueShared(const std::string& name, std::string& error) {
    const auto until = std::chrono::steady_clock::now() + kLockWait;
    for (;;) {
      if (auto ctx = co_await pickUp(name, true)) co_return ctx;
      auto left = co_await shared->backoffLeft(name);
      if (left && left->count() > 0) {
        error = "an order in the cluster failed; the next attempt is in " +
                std::to_string(std::chrono::ceil<std::chrono::seconds>(*left).count()) + "s";
        co_return nullptr;
      }
      const std::string token = acme::randomToken(18);
      const auto lock = co_await shared->tryLock(name, token);
      if (lock == SharedCertStorage::LockResult::unavailable)
        co_return co_await issueNow(name, error);  // alone, as on a single machine
      if (lock == SharedCertStorage::LockResult::taken)
        co_return co_await issueHolding(name, token, error);
      if (std::chrono::steady_clock::now() >= until) {
        error = "another instance's order did not finish in time";
        co_return nullptr;
      }
      co_await acme::sleepFor(kLockPoll);
    }
  }

  awaitable<SslContext> issueHolding(const std::string& name, const std::string& token,
                                     std::string& error) {
    auto keeper = std::make_shared<LeaseKeeper>(control);
    asio::co_spawn(
        control,
        [self = shared_from_this(), name, token, keeper] {
          return self->keepLease(name, token, keeper);
        },
        asio::detached);
    SslContext ctx;
    std::exception_ptr failure;
    try {
      ctx = co_await issueNow(name, error);
      if (!ctx) co_await shared->setBackoff(name, nextBackoff(name));
    } catch (...) {
      failure = std::current_exception();
    }
    keeper->done = true;
    keeper->timer.cancel();
    co_await shared->unlock(name, token);
    if (failure) std::rethrow_exception(failure);
    co_return ctx;
  }

  awaitable<void> keepLease(std::string name, std::string token, std::shared_ptr<LeaseKeeper> k) {
    bool warned = false;
    while (!k->done) {
      k->timer.expires_after(shared->lease() / 3);
      co_await k->timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (k->done) co_return;
      if (!co_await shared->renewLock(name, token) && !warned) {
        warned = true;
        logf("[Proxy] Certificate for %s: the cluster lock could not be renewed; the order goes on",
             name.c_str());
      }
    }
  }

  // Control strand, cluster mode: once, the cluster's account key replaces this instance's,
  // or this instance's becomes the cluster's, so every instance orders as one account.
  awaitable<void> shareAccountKey() {
    if (!shared || accountKeyShared) co_return;
    std::string error;
    acme::PKey key = acme::loadOrCreateKeyFile(accountKeyPath, error);
    if (!key) co_return;  // the order reports it
    const std::string mine = acme::privateKeyPem(key.get());
    auto theirs = co_await shared->accountKey(mine);
    if (!theirs) co_return;  // unreachable: this instance's key for now
    if (*theirs != mine && !writeFileAtomic(accountKeyPath, *theirs, 0600, error)) {
      logf("[Proxy] ACME account key from the cluster storage: %s", error.c_str());
      co_return;
    }
    accountKeyShared = true;
  }

  // Control strand, cluster mode: installs what other instances stored since the last look,
  // so a renewal reaches every instance within one interval.
  awaitable<void> clusterSyncLoop() {
    while (!stopped) {
      try {
        co_await syncFromCluster();
      } catch (const std::exception& e) {
        logf("[Proxy] Certificates from the cluster storage: %s", e.what());
      }
      if (stopped) co_return;
      syncTimer.expires_after(syncInterval);
      co_await syncTimer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

  awaitable<void> syncFromCluster() {
    auto versions = co_await shared->versions();
    if (!versions) co_return;
    for (const auto& [name, version] : *versions) {
      if (stopped) co_return;
      if (knownVersions[name] == version || !validDnsName(name) || policy(name)) continue;
      if (co_await pickUp(name, false)) knownVersions[name] = version;
    }
  }

  awaitable<SslContext> issueNow(const std::string& name, std::string& error) {
    co_await shareAccountKey();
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
    if (shared) {
      const SharedCertStorage::Pair pair{issued->chainPem, issued->keyPem};
      std::string version = co_await shared->saveCertificate(name, pair);
      if (version.empty()) {
        logf("[Proxy] Certificate for %s: not in the cluster storage; other instances order "
             "their own", name.c_str());
      } else {
        knownVersions[name] = std::move(version);
      }
    }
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
      if (backingOff(name)) continue;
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
      if (backingOff(name)) continue;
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
  std::shared_ptr<SharedCertStorage> shared;  // null on a single machine
  std::string accountKeyPath;
  std::chrono::milliseconds syncInterval;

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
  asio::steady_timer syncTimer;
  std::unordered_map<std::string, std::string> knownVersions;  // cluster: name -> version seen
  bool accountKeyShared = false;
  bool stopped = false;
};

struct CertManager::Impl {
  std::shared_ptr<CertManagerState> state;
};

CertManager::CertManager(const Settings& settings, asio::any_io_executor control,
                         HostPolicy policy, std::string contactEmail,
                         std::shared_ptr<SharedCertStorage> shared)
    : store_(std::make_shared<CertStore>(settings.CertDir)) {
  // Without TC_SSL_EMAIL the account is registered without contact: CAs refuse placeholder
  // addresses such as admin@localhost, and a refused registration would mean no certificates.
  std::string contact = contactEmail == settings.placeholderContact ? std::string() : contactEmail;
  auto state = std::make_shared<CertManagerState>(settings, std::move(control), std::move(policy),
                                                  store_, std::move(contact), std::move(shared));
  asio::co_spawn(state->control, [state]() { return state->renewalLoop(); }, asio::detached);
  if (state->shared)
    asio::co_spawn(state->control, [state]() { return state->clusterSyncLoop(); }, asio::detached);
  impl_ = std::make_unique<Impl>(Impl{std::move(state)});
}

CertManager::~CertManager() {
  // Coroutines on the control loop hold the state; stop the renewal loop so it lets go.
  asio::post(impl_->state->control, [state = impl_->state] {
    state->stopped = true;
    state->renewTimer.cancel();
    state->syncTimer.cancel();
  });
}

awaitable<std::shared_ptr<asio::ssl::context>> CertManager::getCertificate(
    const ClientHelloInfo& hello) {
  const std::string& name = hello.serverName;
  if (!validDnsName(name)) co_return nullptr;  // no SNI, or nothing a CA would sign
  auto& state = impl_->state;

  // A validator offering "acme-tls/1" gets the validation certificate or nothing.
  if (hello.offers(kAcmeTlsProtocol)) {
    {
      std::lock_guard lock(state->challengeMu);
      auto it = state->alpnCerts.find(name);
      if (it != state->alpnCerts.end()) co_return it->second;
    }
    if (!state->shared) co_return nullptr;
    // Another instance's order: its validation certificate is in the cluster storage.
    std::shared_ptr<CertManagerState> keep = state;
    auto pair = co_await keep->shared->validationCert(name);
    if (!pair) co_return nullptr;
    std::string error;
    co_return makeAcmeTlsContext(pair->chainPem, pair->keyPem, error);
  }

  if (state->policy(name)) co_return nullptr;
  if (auto ctx = state->servedContext(name)) co_return ctx;
  // Disk and CA work happen on the control loop; this handshake waits, others go on. The
  // task is a named local: g++ 12 mishandles temporaries that live across a co_await.
  std::shared_ptr<CertManagerState> keep = state;
  auto task = keep->obtain(name);
  co_return co_await asio::co_spawn(keep->control, std::move(task), asio::use_awaitable);
}

std::shared_ptr<asio::ssl::context> CertManager::servedCertificate(const std::string& name) const {
  auto& state = impl_->state;
  if (!validDnsName(name) || state->policy(name)) return nullptr;
  return state->servedContext(name);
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
  if (keyAuth.empty() && state->shared && plausibleToken(token)) {
    // Another instance's order: its answer is in the cluster storage.
    std::shared_ptr<CertManagerState> keep = state;
    const std::string wanted(token);
    if (auto shared = co_await keep->shared->httpToken(wanted)) keyAuth = *shared;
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
