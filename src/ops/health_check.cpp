#include "ops/health_check.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include "http/dial.hpp"
#include "ops/ticker.hpp"
#include "proxy/proxy_server.hpp"
#include "util/process_log.hpp"

namespace tc {
namespace {

using asio::ip::tcp;

struct HostPort {
  std::string host;
  std::string port;
};

// "host:port" or "[v6]:port"; a missing port or a stray colon or bracket is an error.
std::optional<HostPort> splitHostPort(std::string_view s) {
  std::string_view host;
  std::string_view rest;
  if (!s.empty() && s.front() == '[') {
    const auto close = s.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = s.substr(1, close - 1);
    rest = s.substr(close + 1);
  } else {
    const auto colon = s.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = s.substr(0, colon);
    rest = s.substr(colon);
    if (host.find_first_of(":[]") != std::string_view::npos) return std::nullopt;
  }
  if (rest.empty() || rest.front() != ':') return std::nullopt;
  const std::string_view port = rest.substr(1);
  if (port.find_first_of(":[]") != std::string_view::npos) return std::nullopt;
  return HostPort{std::string(host), std::string(port)};
}

}  // namespace

std::optional<std::string> upstreamHostPart(std::string_view upstream) {
  auto url = boost::urls::parse_uri_reference(upstream);
  if (!url) return std::nullopt;
  if (!url->has_authority()) return std::string();
  // After an authority the path is empty or starts with "/"; the parser lets "host:port" or
  // "host:80x" through by reading the letters as a path, but those ports are malformed.
  const auto path = url->encoded_path();
  if (!path.empty() && path.front() != '/') return std::nullopt;
  return std::string(url->encoded_host_and_port());
}

awaitable<bool> probeTCP(std::string hostPart, std::chrono::milliseconds limit) {
  auto target = splitHostPort(hostPart);
  if (!target) co_return false;
  auto ex = co_await asio::this_coro::executor;
  // On a strand: the probes of one round share the control loop's threads.
  auto probe = [](HostPort t, std::chrono::milliseconds lim) -> awaitable<bool> {
    error_code ec;
    auto dial = http::dialWithin(std::move(t.host), std::move(t.port), lim, ec);
    tcp::socket s = co_await std::move(dial);
    co_return !ec;
  };
  auto attempt = probe(std::move(*target), limit);
  co_return co_await asio::co_spawn(asio::make_strand(ex), std::move(attempt), asio::use_awaitable);
}

awaitable<void> checkUpstreams(const HostTable& table, std::chrono::milliseconds limit,
                               UpstreamState& state) {
  for (const auto& entry : table) {
    for (const Location& loc : entry.second->Locations) {
      for (const std::string& upstream : loc.Upstreams) {
        auto hostPart = upstreamHostPart(upstream);
        if (!hostPart) continue;
        const bool reachable = co_await probeTCP(*hostPart, limit);
        if (!reachable) logf("[Health] %s UNREACHABLE", hostPart->c_str());
        auto target = splitHostPort(*hostPart);
        if (!target || target->port.empty()) continue;
        if (reachable) state.markUp(upstream);
        else state.markDown(upstream);
      }
    }
  }
}

awaitable<void> healthCheckLoop(std::shared_ptr<ProxyServer> server) {
  Ticker ticker(server->control, server->settings.healthInterval);
  for (;;) {
    if (co_await ticker.tick()) co_return;
    // The table is immutable once published: the reference is the pass's own copy, and a
    // reload during the pass does not touch it.
    const HostTablePtr table = server->hostTable();
    co_await checkUpstreams(*table, kProbeTimeLimit, server->upstreamState);
  }
}

void startHealthChecks(std::shared_ptr<ProxyServer> server) {
  auto ex = server->control;
  asio::co_spawn(ex, healthCheckLoop(std::move(server)), asio::detached);
}

}  // namespace tc
