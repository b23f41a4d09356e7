/*
 * Puts the proxy's listeners to work on one event loop. startProxyListeners() sets the loop's
 * upstream limits, wraps the server in a single request handler and spawns a detached coroutine
 * per socket: plain, TLS or QUIC. All of them share that handler, the options and the loop index.
 */
#include "assembly/proxy_listeners.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "config/settings.hpp"
#include "http/upstream_pool.hpp"
#include "listen/listener.hpp"
#include "proxy/proxy_server.hpp"
#include "quic/endpoint.hpp"
#include "quic/steering.hpp"
#include "util/loop_service.hpp"

namespace tc::assembly {

http::ServerOptions serverOptions(const Settings& settings, http::LoopRegistry* registry) {
  http::ServerOptions opts;
  opts.readTimeout = settings.readTimeout;
  opts.writeTimeout = settings.writeTimeout;
  opts.registry = registry;
  return opts;
}

// Port 443 gives h3=":443"; ma=86400, which lets a client remember the offer for 86400 seconds,
// one day.
std::string altSvcFor(unsigned short port) {
  return "h3=\":" + std::to_string(port) + "\"; ma=86400";
}

void startProxyListeners(asio::io_context& loop, const std::shared_ptr<ProxyServer>& server,
                         LoopListeners listeners, const http::ServerOptions& opts) {
  loopService<http::UpstreamPool>(loop.get_executor())
      .setLimits(server->settings.upstreamIdleTotal, server->settings.upstreamIdlePerHost);
  // The handler owns a reference to the server, so the server lives as long as a listener
  // coroutine still holds a copy.
  http::Handler handler = [server](http::ResponseWriter& w, http::Request& r) {
    return server->ServeHTTP(w, r);
  };
  const listen::Balancing balancing{listeners.balance, listeners.loopIndex};
  for (auto& acceptor : listeners.plain)
    asio::co_spawn(loop, listen::servePlain(std::move(acceptor), handler, opts, balancing),
                   asio::detached);
  for (auto& acceptor : listeners.secure)
    asio::co_spawn(loop,
                   listen::serveTLS(std::move(acceptor), handler, opts, server->manager, balancing),
                   asio::detached);
  for (auto& socket : listeners.quic) {
    quic::EndpointConfig config;
    config.loopIndex = listeners.loopIndex;
    config.steering = listeners.steering;
    config.secrets = listeners.secrets;
    config.handler = handler;
    config.opts = opts;
    config.manager = server->manager;
    auto endpoint = std::make_shared<quic::Endpoint>(std::move(socket), std::move(config));
    // Attach comes before the spawn because the next line moves the endpoint pointer away.
    if (listeners.steering) listeners.steering->attach(listeners.loopIndex, endpoint);
    asio::co_spawn(loop, quic::Endpoint::run(std::move(endpoint)), asio::detached);
  }
}

}  // namespace tc::assembly
