#pragma once
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/request.hpp"
#include "http/response_writer.hpp"
#include "http/server_options.hpp"
#include "http/stream.hpp"
#include "ops/host_counters.hpp"

namespace tc {

class ProxyServer;
struct Settings;

// The token /stats expects: TC_PROXY_TOKEN when set and not empty, else the configured
// fallback. Read on every request so a changed environment applies at once.
std::string expectedStatsToken(const Settings& settings);

// Equal length and bytes, compared in time independent of where the texts differ.
bool tokenMatches(std::string_view given, std::string_view expected);

// The /metrics guard: the /stats token in "X-Proxy-Token" or as "Authorization: Bearer".
bool metricsAuthorized(const ProxyServer& server, const http::Request& req);

// The /health body (no line end) and the /stats document (with its line end).
std::string healthBody(std::size_t vhosts, double uptime);
std::string statsDocument(const CounterSnapshot& counters, bool dashboardSync, double uptime);

// "/health": open to anyone.
awaitable<void> serveHealth(const ProxyServer& server, http::ResponseWriter& w, http::Request& req);
// "/stats": the counters of every host name, behind the "X-Proxy-Token" header.
awaitable<void> serveStats(const ProxyServer& server, bool dashboardEnabled,
                           http::ResponseWriter& w, http::Request& req);

// "/metrics": the counters in the Prometheus text format, behind the same token as /stats.
// Absent (404) while counting is off.
std::string metricsPage(const ProxyServer& server);
awaitable<void> serveMetrics(const ProxyServer& server, http::ResponseWriter& w,
                             http::Request& req);

// Exact-path router of the operations API; every other path gets the plain 404.
http::Handler opsRouter(std::shared_ptr<ProxyServer> server, bool dashboardEnabled);

// The listener's port from its text (decimal digits only), or nothing when it names none.
std::optional<unsigned short> parsePortText(std::string_view text);

// The operations API task: port from TC_STATS_PORT (default "9090") on every interface,
// served on the control executor with the settings' read and write time-outs and at most
// opsMaxConnections connections at once. A listener that cannot be opened or fails ends the
// task without a message; the rest of the server runs on.
awaitable<void> serveOpsAPI(std::shared_ptr<ProxyServer> server, bool dashboardEnabled);

// The same in two steps, so the listening socket can be handed to a successor on an upgrade
// or taken from a predecessor: the listener (closed when the port text names no port or it
// cannot be opened; the start-up line is logged either way), then serving it.
asio::ip::tcp::acceptor openOpsListener(const ProxyServer& server);
awaitable<void> serveOpsAPI(std::shared_ptr<ProxyServer> server, bool dashboardEnabled,
                            asio::ip::tcp::acceptor acceptor);

}  // namespace tc
