/*
 * Answers the operations endpoints for health, statistics and metrics, and opens and serves the
 * listener they sit behind. A request passes from the capped server into the router, which picks a
 * handler by exact path. The statistics and metrics handlers check the token first and gather
 * their numbers afterwards, so a refused request costs no snapshot. Bodies are built in full as
 * strings before the status is sent. The listener must be open before serving starts; a closed one
 * ends the task quietly.
 */
#include "ops/ops_api.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "listen/listener.hpp"
#include "ops/capped_listener.hpp"
#include "ops/metrics_text.hpp"
#include "proxy/proxy_server.hpp"
#include "tls/cert_manager.hpp"
#include "tls/cert_store.hpp"
#include "util/json_text.hpp"
#include "util/process_log.hpp"
#include "util/version.hpp"

namespace tc {
namespace {

// A variable that is set but empty counts as unset, so clearing it brings the fallback back.
std::string envOr(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  return (v && *v) ? std::string(v) : std::string(fallback);
}

awaitable<void> writeJson(http::ResponseWriter& w, const std::string& body) {
  w.header().set("Content-Type", "application/json");
  w.writeHeader(200);
  co_await w.write(body);  // a client that went away is not our concern
}

// Holds the server by value: the coroutine frame then keeps it alive across each suspension, while
// the handlers below borrow it by reference. With counting off, /metrics falls through to the 404
// before any token is looked at.
awaitable<void> routeOps(std::shared_ptr<ProxyServer> server, bool dashboardEnabled,
                         http::ResponseWriter& w, http::Request& req) {
  if (req.path == "/health") {
    co_await serveHealth(*server, w, req);
  } else if (req.path == "/stats") {
    co_await serveStats(*server, dashboardEnabled, w, req);
  } else if (req.path == "/metrics" && metrics::registry().enabled()) {
    co_await serveMetrics(*server, w, req);
  } else {
    co_await http::plainError(w, 404, "404 page not found");
  }
}

}  // namespace

std::string expectedStatsToken(const Settings& settings) {
  return envOr("TC_PROXY_TOKEN", settings.statsFallbackToken);
}

bool tokenMatches(std::string_view given, std::string_view expected) {
  // Always compare the expected length of bytes, so neither a wrong length nor the position
  // of the first difference changes the time taken.
  const bool sameLength = given.size() == expected.size();
  // On a length mismatch expected is compared with itself, which keeps the read inside given's
  // bounds. With "abc" against "abcd", sameBytes comes out true and sameLength alone makes the
  // result false.
  const std::string_view candidate = sameLength ? given : expected;
  const bool sameBytes = CRYPTO_memcmp(candidate.data(), expected.data(), expected.size()) == 0;
  return sameLength & sameBytes;
}

bool metricsAuthorized(const ProxyServer& server, const http::Request& req) {
  const std::string expected = expectedStatsToken(server.settings);
  if (tokenMatches(req.headers.get("X-Proxy-Token"), expected)) return true;
  // "Bearer" is matched in any case, as the scheme name is (RFC 9110, 11.1).
  constexpr std::string_view kScheme = "bearer ";
  const std::string_view auth = req.headers.get("Authorization");
  // The size test also turns away a bare "Bearer " with nothing after it. For "Bearer abc" the
  // size is 10, above the prefix's 7, and "abc" goes on to the comparison; a second space would
  // count as part of the token.
  if (auth.size() <= kScheme.size() || !http::iequals(auth.substr(0, kScheme.size()), kScheme))
    return false;
  return tokenMatches(auth.substr(kScheme.size()), expected);
}

// Formats twice: the first pass measures, the second fills a string of exactly that size. The
// uptime is rounded to whole seconds, so 12.6 is written as 13.
std::string healthBody(std::size_t vhosts, double uptime) {
  static constexpr const char* kFormat =
      "{\"status\":\"ok\",\"version\":\"%s\",\"uptime\":%.0f,\"vhosts\":%zu}";
  const std::string version(Version);
  const int n = std::snprintf(nullptr, 0, kFormat, version.c_str(), uptime, vhosts);
  if (n < 0) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  // The count n leaves out the terminating null, hence size() + 1: the null lands on the string's
  // own terminator. Passing size() would cut off the closing brace.
  std::snprintf(out.data(), out.size() + 1, kFormat, version.c_str(), uptime, vhosts);
  return out;
}

std::string statsDocument(const CounterSnapshot& counters, bool dashboardSync, double uptime) {
  std::string out;
  // A starting estimate, 1056 bytes for ten hosts; a longer document still grows as needed.
  out.reserve(96 + counters.size() * 96);
  out.append("{\"dashboard_sync\":").append(dashboardSync ? "true" : "false");
  out.append(",\"stats\":");
  appendCountersJson(out, counters);
  out.append(",\"uptime\":");
  appendJsonNumber(out, uptime);
  out.append(",\"version\":");
  appendJsonString(out, Version);
  out.append(",\"vhosts\":").append(std::to_string(counters.size()));
  out.append("}\n");
  return out;
}

awaitable<void> serveHealth(const ProxyServer& server, http::ResponseWriter& w, http::Request&) {
  co_await writeJson(w, healthBody(server.hostCount(), uptimeSeconds()));
}

awaitable<void> serveStats(const ProxyServer& server, bool dashboardEnabled,
                           http::ResponseWriter& w, http::Request& req) {
  if (!tokenMatches(req.headers.get("X-Proxy-Token"), expectedStatsToken(server.settings))) {
    co_await http::plainError(w, 401, "Unauthorized");
    co_return;
  }
  const CounterSnapshot counters = snapshotCounters(server);
  co_await writeJson(w, statsDocument(counters, dashboardEnabled, uptimeSeconds()));
}

// Joins two sources: the registry's counters and, when there is a certificate manager, the expiry
// times that collect leaves empty.
std::string metricsPage(const ProxyServer& server) {
  metrics::Snapshot snapshot = metrics::collect(metrics::registry());
  if (server.manager) {
    // The stored certificates of the configured names: what a handshake would be served.
    std::vector<std::string> names;
    for (const auto& [name, site] : *server.hostTable()) names.push_back(name);
    // Sorted so that the order of the certificates does not depend on how the table iterates.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      // A name with no stored certificate is left out rather than reported with a zero expiry.
      if (auto stored = server.manager->store().load(name))
        snapshot.certificateExpiry.emplace_back(
            name, std::chrono::duration_cast<std::chrono::seconds>(
                      stored->notAfter.time_since_epoch())
                      .count());
    }
  }
  return metrics::render(snapshot);
}

awaitable<void> serveMetrics(const ProxyServer& server, http::ResponseWriter& w,
                             http::Request& req) {
  if (!metricsAuthorized(server, req)) {
    co_await http::plainError(w, 401, "Unauthorized");
    co_return;
  }
  // Kept in a local because write takes a view, which must stay valid until the co_await finishes.
  const std::string body = metricsPage(server);
  w.header().set("Content-Type", metrics::kContentType);
  w.writeHeader(200);
  co_await w.write(body);
}

http::Handler opsRouter(std::shared_ptr<ProxyServer> server, bool dashboardEnabled) {
  // The coroutine takes its own copy of the server reference: the lambda object may be gone
  // before the request ends.
  return
      [server = std::move(server), dashboardEnabled](http::ResponseWriter& w, http::Request& req) {
        return routeOps(server, dashboardEnabled, w, req);
      };
}

std::optional<unsigned short> parsePortText(std::string_view text) {
  if (text.empty()) return std::nullopt;
  unsigned long port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned long>(c - '0');
    // Checked after every digit, so port cannot overflow however long the text is. "65536" fails
    // on its last digit, when 6553 * 10 + 6 passes the limit; "0080" gives 80.
    if (port > 65535) return std::nullopt;
  }
  return static_cast<unsigned short>(port);
}

asio::ip::tcp::acceptor openOpsListener(const ProxyServer& server) {
  const std::string portText = envOr("TC_STATS_PORT", "9090");
  logf("[Proxy] Stats API on :%s", portText.c_str());
  const auto port = parsePortText(portText);
  // An acceptor that was never opened stands for "no listener"; serveOpsAPI tests for it with
  // is_open().
  if (!port) return asio::ip::tcp::acceptor(server.control);
  std::string error;
  return listen::openListener(server.control, "", *port, error, /*reusePort=*/false);
}

awaitable<void> serveOpsAPI(std::shared_ptr<ProxyServer> server, bool dashboardEnabled,
                            asio::ip::tcp::acceptor acceptor) {
  if (!acceptor.is_open()) co_return;
  // The public listeners' time-outs and a cap on open connections: the port is often reachable
  // from more than the operators' own machines.
  http::ServerOptions opts;
  opts.readTimeout = server->settings.readTimeout;
  opts.writeTimeout = server->settings.writeTimeout;
  // The router gets a copy of server, not a move: the last argument reads server in the same call,
  // and the order in which arguments are evaluated is unspecified.
  co_await serveCapped(std::move(acceptor), opsRouter(server, dashboardEnabled), opts,
                       server->settings.opsMaxConnections);
}

awaitable<void> serveOpsAPI(std::shared_ptr<ProxyServer> server, bool dashboardEnabled) {
  auto acceptor = openOpsListener(*server);
  co_await serveOpsAPI(std::move(server), dashboardEnabled, std::move(acceptor));
}

}  // namespace tc
