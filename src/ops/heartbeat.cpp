/*
 * Reports the proxy's traffic counters to a dashboard at a fixed interval. syncToDashboard
 * detaches one coroutine, which on each tick takes a snapshot, turns it into a JSON body, wraps
 * that in a request and awaits the fetch before it waits for the next tick, so its requests never
 * overlap. The coroutine owns its copy of the settings and shares ownership of the server, so both
 * live as long as the loop.
 */
#include "ops/heartbeat.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "ops/ticker.hpp"
#include "proxy/proxy_server.hpp"
#include "util/json_text.hpp"
#include "util/process_log.hpp"
#include "util/version.hpp"

namespace tc {

std::string heartbeatDocument(const CounterSnapshot& counters, std::string_view instanceID,
                              double uptime) {
  std::string out;
  out.reserve(96 + instanceID.size() + counters.size() * 96);
  // The keys are written by hand in sorted order, so a new one has to be inserted at its
  // alphabetical place.
  out.append("{\"instance_id\":");
  appendJsonString(out, instanceID);
  out.append(",\"stats\":");
  appendCountersJson(out, counters);
  out.append(",\"uptime\":");
  appendJsonNumber(out, uptime);
  out.append(",\"version\":");
  appendJsonString(out, Version);
  out.push_back('}');
  return out;
}

http::SimpleRequest heartbeatRequest(const DashboardConfig& config, std::string body,
                                     std::chrono::milliseconds timeout) {
  http::SimpleRequest req;
  req.method = "POST";
  req.url = config.APIUrl;
  req.url.append(kHeartbeatPath);
  req.headers.set("Authorization", "Bearer " + config.APIKey);
  req.headers.set("Content-Type", "application/json");
  req.body = std::move(body);
  req.timeout = timeout;
  return req;
}

awaitable<void> heartbeatLoop(std::shared_ptr<ProxyServer> server, DashboardConfig config) {
  const auto interval = server->settings.heartbeatInterval;
  Ticker ticker(server->control, interval);
  for (;;) {
    // A true result from the ticker ends the loop, and with it the task.
    if (co_await ticker.tick()) co_return;
    std::string body =
        heartbeatDocument(snapshotCounters(*server), config.InstanceID, uptimeSeconds());
    error_code ignored;  // a URL that forms no request, a dead or wrong dashboard: all alike
    co_await http::fetch(heartbeatRequest(config, std::move(body), interval), ignored);
  }
}

void announceDashboardSync(const DashboardConfig& config) {
  if (config.Enabled) logf("[Proxy] Dashboard sync enabled: %s", config.APIUrl.c_str());
}

void syncToDashboard(std::shared_ptr<ProxyServer> server, DashboardConfig config) {
  if (!config.Enabled) return;
  // Copied out first: the call below moves server, and reading server->control among its arguments
  // could meet an emptied pointer.
  auto ex = server->control;
  asio::co_spawn(ex, heartbeatLoop(std::move(server), std::move(config)), asio::detached);
}

}  // namespace tc
