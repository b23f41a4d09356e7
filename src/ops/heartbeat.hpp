#pragma once
#include <memory>
#include <string>
#include <string_view>

#include "http/async.hpp"
#include "http/simple_client.hpp"
#include "ops/dashboard_config.hpp"
#include "ops/host_counters.hpp"

namespace tc {

class ProxyServer;

// Path appended, as plain text, to the dashboard's base URL.
inline constexpr std::string_view kHeartbeatPath = "/api/proxy-instances/heartbeat";

// Right after the dashboard settings are loaded: "[Proxy] Dashboard sync enabled: <APIUrl>" when
// the heartbeat is on, nothing otherwise. The API key is never logged.
void announceDashboardSync(const DashboardConfig& config);

// Starts heartbeatLoop on the server's control executor when the dashboard is enabled.
void syncToDashboard(std::shared_ptr<ProxyServer> server, DashboardConfig config);

// Every settings.heartbeatInterval (first one interval after start): one POST of the counters
// to the dashboard. Fire and forget: the answer and every failure are ignored, and each
// request is limited to one interval so a dashboard that never answers holds up only this task.
awaitable<void> heartbeatLoop(std::shared_ptr<ProxyServer> server, DashboardConfig config);

// The heartbeat document: compact JSON, keys sorted, no line end.
std::string heartbeatDocument(const CounterSnapshot& counters, std::string_view instanceID,
                              double uptime);

// The request of one heartbeat.
http::SimpleRequest heartbeatRequest(const DashboardConfig& config, std::string body,
                                     std::chrono::milliseconds timeout);

}  // namespace tc
