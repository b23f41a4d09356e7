#pragma once
// The server put together: a loop's listeners serve the proxy. main() and the test fixtures
// both start the proxy through here, so they run the same assembly.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <memory>
#include <vector>

#include "http/server_options.hpp"

namespace tc {
class ProxyServer;
struct Settings;
}  // namespace tc

namespace tc::listen {
class LoopBalance;
}  // namespace tc::listen

namespace tc::quic {
class Steering;
struct Secrets;
}  // namespace tc::quic

namespace tc::assembly {

// One event loop's listening sockets.
struct LoopListeners {
  std::vector<asio::ip::tcp::acceptor> plain;   // HTTP/1.1
  std::vector<asio::ip::tcp::acceptor> secure;  // TLS: HTTP/2 or HTTP/1.1 by ALPN
  // HTTP/3 on UDP, and what every loop's endpoint shares; empty when HTTP/3 is off.
  std::vector<asio::ip::udp::socket> quic;
  unsigned loopIndex = 0;
  std::shared_ptr<quic::Steering> steering;
  std::shared_ptr<const quic::Secrets> secrets;
  // Shared by every loop's TCP listeners, which even out their connections; none: each loop
  // keeps what it accepts.
  std::shared_ptr<listen::LoopBalance> balance;
};

// The Alt-Svc value that offers HTTP/3 on the port.
std::string altSvcFor(unsigned short port);

// The limits the settings give every connection of a loop.
http::ServerOptions serverOptions(const Settings& settings, http::LoopRegistry* registry);

// Serves the proxy on the listeners from the loop; connections run on the same loop.
void startProxyListeners(asio::io_context& loop, const std::shared_ptr<ProxyServer>& server,
                         LoopListeners listeners, const http::ServerOptions& opts);

}  // namespace tc::assembly
