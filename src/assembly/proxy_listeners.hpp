#pragma once
// The server put together: a loop's listeners serve the proxy. main() and the test fixtures
// both start the proxy through here, so they run the same assembly.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <vector>

#include "http/server_options.hpp"

namespace tc {
class ProxyServer;
struct Settings;
}  // namespace tc

namespace tc::assembly {

// One event loop's listening sockets.
struct LoopListeners {
  std::vector<asio::ip::tcp::acceptor> plain;   // HTTP/1.1
  std::vector<asio::ip::tcp::acceptor> secure;  // TLS: HTTP/2 or HTTP/1.1 by ALPN
};

// The limits the settings give every connection of a loop.
http::ServerOptions serverOptions(const Settings& settings, http::LoopRegistry* registry);

// Serves the proxy on the listeners from the loop; connections run on the same loop.
void startProxyListeners(asio::io_context& loop, const std::shared_ptr<ProxyServer>& server,
                         LoopListeners listeners, const http::ServerOptions& opts);

}  // namespace tc::assembly
