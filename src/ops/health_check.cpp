#include "ops/health_check.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include "ops/ticker.hpp"
#include "proxy/proxy_server.hpp"
#include "util/process_log.hpp"

namespace tc {
namespace {

using asio::ip::tcp;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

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

// One connection attempt, shared between the attempt itself and the deadline that may
// abandon it. Both run on one strand.
struct Attempt {
  explicit Attempt(const asio::any_io_executor& ex) : resolver(ex), socket(ex), deadline(ex) {}
  tcp::resolver resolver;
  tcp::socket socket;
  asio::steady_timer deadline;
  bool finished = false;
  bool connected = false;
};

awaitable<void> runAttempt(std::shared_ptr<Attempt> a, HostPort target) {
  auto [rec, endpoints] = co_await a->resolver.async_resolve(target.host, target.port, kAwait);
  if (!rec && !a->finished) {
    // Once abandoned, no further address of the name is tried.
    auto stillWanted = [a](const error_code&, const tcp::endpoint&) { return !a->finished; };
    auto [cec, endpoint] = co_await asio::async_connect(a->socket, endpoints, stillWanted, kAwait);
    if (!cec && !a->finished) a->connected = true;
  }
  error_code ignored;
  a->socket.close(ignored);
  if (!a->finished) {
    a->finished = true;
    // Moving the expiry into the past wakes the waiter whether or not it is waiting yet.
    a->deadline.expires_at(asio::steady_timer::time_point::min());
  }
}

// Runs on a strand: the name lookup happens on the resolver's own thread, and a lookup that
// outlasts the limit is left behind rather than waited for.
awaitable<bool> dialWithin(HostPort target, std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  auto a = std::make_shared<Attempt>(ex);
  a->deadline.expires_after(limit);
  asio::co_spawn(ex, runAttempt(a, std::move(target)), asio::detached);
  co_await a->deadline.async_wait(kAwait);
  if (!a->finished) {
    a->finished = true;
    a->resolver.cancel();
    error_code ignored;
    a->socket.close(ignored);
  }
  co_return a->connected;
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
  co_return co_await asio::co_spawn(asio::make_strand(ex), dialWithin(std::move(*target), limit),
                                    asio::use_awaitable);
}

awaitable<void> checkUpstreams(const HostTable& table, std::chrono::milliseconds limit) {
  for (const auto& entry : table) {
    for (const Location& loc : entry.second->Locations) {
      for (const std::string& upstream : loc.Upstreams) {
        auto hostPart = upstreamHostPart(upstream);
        if (!hostPart) continue;
        if (!co_await probeTCP(*hostPart, limit))
          logf("[Health] %s UNREACHABLE", hostPart->c_str());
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
    co_await checkUpstreams(*table, kProbeTimeLimit);
  }
}

void startHealthChecks(std::shared_ptr<ProxyServer> server) {
  auto ex = server->control;
  asio::co_spawn(ex, healthCheckLoop(std::move(server)), asio::detached);
}

}  // namespace tc
