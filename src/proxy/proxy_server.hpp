#pragma once
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "config/host_table.hpp"
#include "config/settings.hpp"
#include "http/request.hpp"
#include "http/response_writer.hpp"
#include "proxy/upstream_state.hpp"

namespace tc {

class CertManager;
class RateLimiter;
class SharedRateLimiter;
class Cache;
class LineLogger;
class AccessLogBatch;
struct AccessRecord;

// The one server object of the process.
class ProxyServer : public std::enable_shared_from_this<ProxyServer> {
 public:
  ProxyServer(Settings s, asio::any_io_executor controlExecutor)
      : settings(std::move(s)), control(std::move(controlExecutor)) {}

  const Settings settings;
  // The control loop: reloads, sweepers, health checks, heartbeat, certificate issuance.
  const asio::any_io_executor control;

  mutable std::shared_mutex mu;
  HostTablePtr vhosts = std::make_shared<HostTable>();
  // Raised by every swap, after the table: the event loops' views (LoopSites) take the table
  // again when it moves. On a line of its own, as every request reads it.
  alignas(64) std::atomic<std::uint64_t> hostTableVersion{1};
  // The next shard of the sites' counters a loop's view takes.
  std::atomic<std::uint32_t> loopShards{0};
  std::shared_ptr<CertManager> manager;
  std::shared_ptr<RateLimiter> rateLimiter;
  // Cluster mode only: windows counted for the whole cluster, rateLimiter as the fallback.
  std::shared_ptr<SharedRateLimiter> sharedLimiter;
  std::shared_ptr<Cache> cache;
  // Upstreams marked down by failed connections and by the health checker.
  UpstreamState upstreamState{settings.upstreamHoldOff};
  std::unordered_map<std::string, std::shared_ptr<LineLogger>> loggers;
  mutable std::shared_mutex logMu;
  // Site-file problems already logged by the reloads, so each is logged once per file version.
  LoggedProblems loggedProblems;

  // Host table access under the read side of mu.
  HostTablePtr hostTable() const;
  std::size_t hostCount() const;
  VHostPtr lookup(std::string_view hostKey) const;
  void swapHostTable(HostTablePtr table);

  // Admits exactly the names of the current host table; the error text otherwise.
  std::optional<std::string> hostPolicy(std::string_view name) const;
  // Asks the certificate manager for the table's names in the background.
  void prepareCertificates(const HostTable& table);

  // The request handler of both public listeners.
  awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& req);

  // Access log of a host name; null means the process log (the file could not be opened).
  std::shared_ptr<LineLogger> getLogger(const std::string& host);
  void logReq(const std::string& host, std::string_view method, std::string_view path,
              std::string_view clientAddr, int status, std::int64_t bytes,
              std::chrono::nanoseconds duration);
  // The same line from a whole record: the JSON form writes every field of it. With a batch,
  // the line goes out with its loop's others.
  void logReq(const AccessRecord& record, AccessLogBatch* batch = nullptr);
};

// Loads the host table, creates limiter, cache, directories and certificate manager, and
// starts the periodic reload and the health checker on the control executor.
std::shared_ptr<ProxyServer> NewProxyServer(Settings settings, asio::any_io_executor control);

// Reload tasks (run on the control executor).
awaitable<void> periodicReload(std::shared_ptr<ProxyServer> server);
awaitable<void> hangupReload(std::shared_ptr<ProxyServer> server);

}  // namespace tc
