#include "proxy/proxy_server.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "cluster/join.hpp"
#include "lifecycle/service_notify.hpp"
#include "ops/health_check.hpp"
#include "util/metrics.hpp"
#include "proxy/access_log.hpp"
#include "proxy/cache.hpp"
#include "proxy/rate_limiter.hpp"
#include "tls/cert_manager.hpp"
#include "tls/shared_certs.hpp"
#include "util/process_log.hpp"

namespace tc {
using asio::as_tuple;
using asio::use_awaitable;

namespace {

// Gives every site and upstream of a table, before it is published, its label slot: a site is
// named by its first server name, an upstream by its address as written.
void labelForMetrics(const HostTable& table) {
  auto& registry = metrics::registry();
  for (const auto& [name, site] : table) {
    if (site->MetricsSite != metrics::kUnknownSite) continue;  // another name of a labelled site
    site->MetricsSite = registry.sites.slotOf(foldHostName(site->ServerNames.front()));
    for (Location& loc : site->Locations) {
      loc.MetricsUpstreams.clear();
      for (const auto& upstream : loc.Upstreams)
        loc.MetricsUpstreams.push_back(registry.upstreams.slotOf(upstream));
    }
  }
}

}  // namespace

HostTablePtr ProxyServer::hostTable() const {
  std::shared_lock lock(mu);
  return vhosts;
}

std::size_t ProxyServer::hostCount() const {
  std::shared_lock lock(mu);
  return vhosts->size();
}

VHostPtr ProxyServer::lookup(std::string_view hostKey) const {
  std::shared_lock lock(mu);
  auto it = vhosts->find(hostKey);
  return it == vhosts->end() ? nullptr : it->second;
}

void ProxyServer::swapHostTable(HostTablePtr table) {
  labelForMetrics(*table);
  if (settings.backgroundIssuance && manager) prepareCertificates(*table);
  std::unique_lock lock(mu);
  vhosts.swap(table);
  hostTableVersion.fetch_add(1, std::memory_order_release);
  // The old table is released after the lock, outside the writers' critical section.
  lock.unlock();
}

void ProxyServer::prepareCertificates(const HostTable& table) {
  std::vector<std::string> names;
  names.reserve(table.size());
  for (const auto& [name, site] : table) names.push_back(name);
  std::sort(names.begin(), names.end());
  manager->prepare(std::move(names));
}

std::optional<std::string> ProxyServer::hostPolicy(std::string_view name) const {
  if (lookup(name)) return std::nullopt;
  return "unknown host: " + std::string(name);
}

std::shared_ptr<LineLogger> ProxyServer::getLogger(const std::string& host) {
  {
    std::shared_lock lock(logMu);
    if (auto it = loggers.find(host); it != loggers.end()) return it->second;
  }
  std::error_code ec;
  std::filesystem::create_directories(settings.LogDir, ec);
  // The host name becomes a file name: one that could leave LogDir gets no file of its own.
  if (host.empty() || host.find('/') != std::string::npos || host == "." || host == "..")
    return nullptr;
  int fd = ::open(joinPath(settings.LogDir, host + ".log").c_str(),
                  O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return nullptr;
  auto logger = std::make_shared<LineLogger>(fd);
  std::unique_lock lock(logMu);
  loggers[host] = logger;
  return logger;
}

void ProxyServer::logReq(const std::string& host, std::string_view method, std::string_view path,
                         std::string_view clientAddr, int status, std::int64_t bytes,
                         std::chrono::nanoseconds duration) {
  AccessRecord record;
  record.host = host;
  record.method = method;
  record.path = path;
  record.clientAddr = clientAddr;
  record.status = status;
  record.bytes = bytes;
  record.duration = duration;
  logReq(record);
}

void ProxyServer::logReq(const AccessRecord& r, AccessLogBatch* batch) {
  const auto now = std::chrono::system_clock::now();
  std::string own;
  std::string& line = batch ? batch->scratch() : own;
  if (settings.accessLogFormat == Settings::AccessLogFormat::json) {
    appendAccessJson(line, now, r);
  } else {
    appendAccessLine(line, now, r.clientAddr, r.method, r.path, r.status, r.bytes, r.duration);
  }
  // A batch that writes to the host's file this pass already holds its logger.
  if (batch && batch->addToHeld(r.host, line)) return;
  if (auto logger = getLogger(std::string(r.host))) {
    if (batch) batch->add(r.host, std::move(logger), line);
    else logger->println(line);
  } else {
    logLine(line);
  }
}

namespace {

// Every load checks the site files; each problem is logged once per version of its file.
HostTablePtr loadSites(ProxyServer& server) {
  return loadConfigs(server.settings, &server.loggedProblems);
}

void reloadNow(ProxyServer& server) { server.swapHostTable(loadSites(server)); }

}  // namespace

awaitable<void> periodicReload(std::shared_ptr<ProxyServer> server) {
  asio::steady_timer ticker(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now() + server->settings.reloadInterval;
  while (true) {
    ticker.expires_at(next);
    co_await ticker.async_wait(as_tuple(use_awaitable));
    reloadNow(*server);
    // A slow pass is not made up: the next tick is one period after this one was due, or now.
    next = std::max(next + server->settings.reloadInterval, std::chrono::steady_clock::now());
  }
}

namespace {

// Takes the SIGHUPs that arrived meanwhile; true when there was any. Signals reach Asio
// through a pipe its reactor reads, so a zero timer (one pass of the reactor) comes first,
// then one hop for the completions that pass produced.
awaitable<bool> takeQueued(asio::signal_set& signals) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer pass(ex);
  bool any = false;
  while (true) {
    bool got = false;
    signals.async_wait([&got](const error_code& ec, int) { got = got || !ec; });
    pass.expires_after(std::chrono::milliseconds(0));
    co_await pass.async_wait(as_tuple(use_awaitable));
    co_await asio::post(ex, use_awaitable);
    if (!got) {
      signals.cancel();
      co_await asio::post(ex, use_awaitable);  // the cancelled wait completes
    }
    if (!got) co_return any;
    any = true;
  }
}

// SIGHUPs that arrive during a reload ask for one further reload, not one each.
awaitable<void> reloadOnEverySignal(std::shared_ptr<asio::signal_set> hangups,
                                    std::shared_ptr<ProxyServer> server) {
  asio::signal_set& signals = *hangups;
  while (true) {
    auto [ec, sig] = co_await signals.async_wait(as_tuple(use_awaitable));
    if (ec) co_return;
    do {
      notifyService("RELOADING=1");
      logLine("[Proxy] Reloading...");
      auto table = loadSites(*server);
      std::size_t count = table->size();
      server->swapHostTable(std::move(table));
      logf("[Proxy] Reloaded %zu vhosts", count);
      notifyService("READY=1");
    } while (co_await takeQueued(signals));
  }
}

}  // namespace

// The handler is in place when this returns, before the control loop runs: a SIGHUP sent as
// soon as the pid file names the process is held for the reload, and does not end it.
awaitable<void> hangupReload(std::shared_ptr<ProxyServer> server) {
  auto signals = std::make_shared<asio::signal_set>(server->control, SIGHUP);
  return reloadOnEverySignal(std::move(signals), std::move(server));
}

std::shared_ptr<ProxyServer> NewProxyServer(Settings settings, asio::any_io_executor control) {
  auto server = std::make_shared<ProxyServer>(std::move(settings), control);
  metrics::registry().setEnabled(server->settings.metrics);
  server->vhosts = loadSites(*server);
  labelForMetrics(*server->vhosts);
  server->rateLimiter = NewRateLimiter(control, server->settings.sweepInterval,
                                       server->settings.rateLimitMaxWindows);
  server->cache = NewCache(control, server->settings.sweepInterval, server->settings.cacheMaxBytes);
  std::string email;
  if (const char* e = std::getenv("TC_SSL_EMAIL"); e && *e) email = e;
  std::error_code ec;
  // CertDir holds private keys: owner only.
  std::filesystem::create_directories(server->settings.CertDir, ec);
  ::chmod(server->settings.CertDir.c_str(), 0700);
  std::filesystem::create_directories(server->settings.LogDir, ec);
  std::shared_ptr<SharedCertStorage> sharedCerts;
  if (!server->settings.clusterRedis.empty()) {
    std::string error;
    auto parts = cluster::joinCluster(server->settings, server->rateLimiter, error);
    if (!parts) {
      // Running alone would order every certificate once more and split the rate limits.
      logf("[Proxy] TC_CLUSTER_REDIS: %s", error.c_str());
      std::exit(1);
    }
    logf("[Proxy] Cluster storage: %s", parts->address.c_str());
    server->sharedLimiter = std::move(parts->limiter);
    sharedCerts = std::move(parts->certificates);
  }
  std::weak_ptr<ProxyServer> weak = server;
  server->manager = std::make_shared<CertManager>(
      server->settings, control,
      [weak](std::string_view name) -> std::optional<std::string> {
        if (auto s = weak.lock()) return s->hostPolicy(name);
        return "server gone";
      },
      email, std::move(sharedCerts));
  if (server->settings.backgroundIssuance) server->prepareCertificates(*server->vhosts);
  asio::co_spawn(control, periodicReload(server), asio::detached);
  startHealthChecks(server);
  return server;
}

}  // namespace tc
