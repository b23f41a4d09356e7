#pragma once
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <functional>
#include <memory>

#include "http/loop_registry.hpp"
#include "http/request.hpp"
#include "http/response_writer.hpp"

namespace tc {
class CertManager;
}

namespace tc::http {

using Handler = std::function<awaitable<void>(ResponseWriter&, Request&)>;

struct ServerOptions {
  // Zero: no limit.
  std::chrono::milliseconds readTimeout{0};
  std::chrono::milliseconds writeTimeout{0};
  std::size_t maxHeaderBytes = 64 * 1024;
  // The loop's listeners and connections, for a graceful stop; none: not tracked.
  LoopRegistry* registry = nullptr;
};

// Accepts plain HTTP/1.1 connections on the acceptor until it fails; every connection runs
// on the acceptor's executor.
awaitable<void> servePlain(asio::ip::tcp::acceptor acceptor, Handler handler, ServerOptions opts);

// Accepts TLS connections (ALPN h2, http/1.1, acme-tls/1); the certificate comes from the
// manager per handshake.
awaitable<void> serveTLS(asio::ip::tcp::acceptor acceptor, Handler handler, ServerOptions opts,
                         std::shared_ptr<CertManager> manager);

// "listen tcp <host>:<port>: " followed by what went wrong, as a listener failure reads.
std::string listenErrorText(const std::string& host, unsigned short port, std::string_view what);

// Opens a listening socket with SO_REUSEADDR and, for per-loop listeners, SO_REUSEPORT. The
// error text is of the form "listen tcp :443: bind: Address already in use".
asio::ip::tcp::acceptor openListener(asio::any_io_executor ex, const std::string& host,
                                     unsigned short port, std::string& error,
                                     bool reusePort = true);

}  // namespace tc::http
