#pragma once
// Accepting connections and handing them to a codec: plain HTTP/1.1 on one listener, TLS
// (ClientHello read, certificate chosen, handshake, ALPN) on the other. The one place that
// uses both the HTTP codecs and the TLS layer.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "http/server_options.hpp"
#include "http/stream.hpp"
#include "listen/loop_balance.hpp"

namespace tc {
class CertManager;
}

namespace tc::listen {

using http::Handler;
using http::ServerOptions;

// The loops' shared balance and this listener's loop in it; no balance: every connection runs
// on the loop that accepted it.
struct Balancing {
  std::shared_ptr<LoopBalance> balance;
  std::size_t loop = 0;
};

// Accepts plain HTTP/1.1 connections on the acceptor until it fails; every connection runs
// on the acceptor's executor, or on the loop the balance hands it to.
awaitable<void> servePlain(asio::ip::tcp::acceptor acceptor, Handler handler, ServerOptions opts,
                           Balancing balancing = {});

// Accepts TLS connections (ALPN h2, http/1.1, acme-tls/1); the certificate comes from the
// manager per handshake.
awaitable<void> serveTLS(asio::ip::tcp::acceptor acceptor, Handler handler, ServerOptions opts,
                         std::shared_ptr<CertManager> manager, Balancing balancing = {});

// "listen tcp <host>:<port>: " followed by what went wrong, as a listener failure reads.
std::string listenErrorText(const std::string& host, unsigned short port, std::string_view what);

// Opens a listening socket with SO_REUSEADDR and, for per-loop listeners, SO_REUSEPORT. The
// error text is of the form "listen tcp :443: bind: Address already in use".
asio::ip::tcp::acceptor openListener(asio::any_io_executor ex, const std::string& host,
                                     unsigned short port, std::string& error,
                                     bool reusePort = true);

// Opens a per-loop UDP socket (SO_REUSEPORT, non-blocking) bound to the port, for HTTP/3. On
// failure it is closed and the error reads "listen udp :443: bind: Address already in use".
asio::ip::udp::socket openUdpSocket(asio::any_io_executor ex, const std::string& host,
                                    unsigned short port, std::string& error);

}  // namespace tc::listen
