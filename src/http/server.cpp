/*
 * Opens listening sockets and runs a coroutine for each connection they accept, speaking HTTP/1.1
 * or HTTP/2. servePlain and serveTLS pack the handler, the options and, for TLS, the certificate
 * manager into one shared state and then stay in acceptLoop until the acceptor is closed. A TLS
 * connection goes through fixed steps: peek at the ClientHello, choose a certificate by it,
 * handshake under a deadline, then pick the protocol from the ALPN result. openListener makes the
 * acceptors and reports failures as text, not as exceptions.
 */
#include "http/server.hpp"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>

#include "http/connection_common.hpp"
#include "http/http1_connection.hpp"
#include "http/http2_session.hpp"
#include "tls/cert_manager.hpp"
#include "tls/client_hello.hpp"
#include "tls/tls_context.hpp"

namespace tc::http {
using asio::as_tuple;
using asio::use_awaitable;
using tcp = asio::ip::tcp;

namespace {

// Shared by the accept loop and the connection coroutines, so it lives until the last of them
// ends, even when the loop has already returned.
struct ServerState {
  Handler handler;
  ServerOptions opts;
  // Null for a plain listener; only serveTlsConnection reads it.
  std::shared_ptr<CertManager> manager;
};

// Out of descriptors: pause accepting instead of spinning on the error.
bool pauseForError(const error_code& ec) {
  // ENFILE, the system-wide limit, is compared by number because asio's no_descriptors covers only
  // the per-process limit, EMFILE.
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec.value() == ENFILE;
}

template <class Serve>
awaitable<void> acceptLoop(tcp::acceptor acceptor, Serve serve) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer backoff(ex);
  while (true) {
    auto [ec, sock] = co_await acceptor.async_accept(as_tuple(use_awaitable));
    if (ec) {
      // Closing or cancelling the acceptor is the way to end the loop. Other errors belong to a
      // single accept, so the loop goes on to the next one.
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
      if (pauseForError(ec)) {
        // The connection that could not be accepted stays queued, so an immediate retry would fail
        // again at once. 100 ms gives running connections a chance to end and free descriptors.
        backoff.expires_after(std::chrono::milliseconds(100));
        co_await backoff.async_wait(as_tuple(use_awaitable));
      }
      continue;
    }
    error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    // Detached, so a slow connection does not hold up the next accept, and an exception that
    // leaves one connection's coroutine does not reach the loop.
    asio::co_spawn(ex, serve(std::move(sock)), asio::detached);
  }
}

// Waits until the whole ClientHello is readable without consuming it, so OpenSSL later reads
// it as if nothing happened.
awaitable<HelloStatus> peekHello(tcp::socket& sock, ClientHelloInfo& hello,
                                 std::chrono::steady_clock::time_point deadline) {
  // Bounds the hello at 16,896 bytes. The array is part of the coroutine frame, since it is used
  // across suspensions.
  std::array<std::uint8_t, 16 * 1024 + 512> buf;
  std::size_t lastSeen = 0;
  asio::steady_timer pause(sock.get_executor());
  while (std::chrono::steady_clock::now() < deadline) {
    auto [wec] = co_await sock.async_wait(tcp::socket::wait_read, as_tuple(use_awaitable));
    if (wec) co_return HelloStatus::invalid;
    ssize_t n = ::recv(sock.native_handle(), buf.data(), buf.size(), MSG_PEEK);
    if (n <= 0) co_return HelloStatus::invalid;
    // Each peek returns the bytes from the very first one again, so parsing starts over, and
    // nothing from an earlier partial parse may remain.
    hello = ClientHelloInfo{};
    auto st = parseClientHello(std::span(buf.data(), static_cast<std::size_t>(n)), hello);
    if (st != HelloStatus::incomplete) co_return st;
    // The buffer is full and the hello still incomplete: later peeks could not show more, so
    // waiting is pointless.
    if (static_cast<std::size_t>(n) == buf.size()) co_return HelloStatus::invalid;
    // For example, two peeks of 600 bytes each: without a pause the loop would spin, because the
    // unread bytes let the wait finish immediately.
    if (static_cast<std::size_t>(n) == lastSeen) {
      // Part of the hello is here and the rest is not: readable stays true, so sleep a bit.
      pause.expires_after(std::chrono::milliseconds(5));
      co_await pause.async_wait(as_tuple(use_awaitable));
    }
    lastSeen = static_cast<std::size_t>(n);
  }
  co_return HelloStatus::invalid;
}

awaitable<void> servePlainConnection(tcp::socket sock, std::shared_ptr<ServerState> state) {
  error_code ec;
  // Fails when the peer has already gone; the socket then closes as this coroutine returns.
  auto ep = sock.remote_endpoint(ec);
  if (ec) co_return;
  auto stream = std::make_shared<tcp::socket>(std::move(sock));
  // Built outside the co_await: g++ 12 destroys temporaries of a co_await expression twice
  // when the suspended frame is destroyed (an io_context torn down with connections open).
  auto serve = serveHttp1(std::move(stream), endpointText(ep), false, state->handler, state->opts);
  co_await std::move(serve);
}

awaitable<void> serveTlsConnection(tcp::socket sock, std::shared_ptr<ServerState> state) {
  std::string remote;
  {
    error_code ec;
    auto ep = sock.remote_endpoint(ec);
    if (ec) co_return;
    remote = endpointText(ep);
  }
  // A zero readTimeout means no limit elsewhere, but a handshake still gets 30 seconds.
  auto handshakeDeadline = std::chrono::steady_clock::now() +
                           (state->opts.readTimeout.count() ? state->opts.readTimeout
                                                            : std::chrono::milliseconds(30'000));
  ClientHelloInfo hello;
  if (co_await peekHello(sock, hello, handshakeDeadline) != HelloStatus::ok) co_return;
  auto ctx = co_await state->manager->getCertificate(hello);
  // No certificate: handshake on a context without one, so the client gets an alert.
  static const auto refusing = makeRefusingContext();
  // The peeked bytes are still in the socket's receive queue, so the handshake reads the hello
  // from its start. The refusing context is built once and shared by all connections.
  auto stream = std::make_shared<TlsStream>(std::move(sock), ctx ? *ctx : *refusing);
  if (!hello.serverName.empty())
    SSL_set_tlsext_host_name(stream->native_handle(), hello.serverName.c_str());

  auto watchdog = std::make_shared<Watchdog>(stream->get_executor());
  watchdog->set(handshakeDeadline);
  // Closing the socket at the deadline makes the pending handshake fail. This second coroutine may
  // outlast the function, so it holds its own shares of the watchdog and the stream.
  asio::co_spawn(
      stream->get_executor(),
      [watchdog, stream]() -> awaitable<void> {
        if (co_await watchdog->expired()) {
          error_code ec;
          stream->lowest_layer().close(ec);
        }
      },
      asio::detached);
  auto [hec] = co_await stream->async_handshake(asio::ssl::stream_base::server,
                                                as_tuple(use_awaitable));
  // Stopped before a protocol takes over, so that the handshake's deadline does not cut off a
  // connection being served.
  watchdog->stop();
  if (hec || !ctx) co_return;

  // These stay null and 0 when no protocol was negotiated; alpn is then empty and the connection
  // is served as HTTP/1.1.
  const unsigned char* proto = nullptr;
  unsigned int protoLen = 0;
  SSL_get0_alpn_selected(stream->native_handle(), &proto, &protoLen);
  std::string_view alpn(reinterpret_cast<const char*>(proto), protoLen);
  if (alpn == "acme-tls/1") {
    // The validation is the handshake itself; nothing else is spoken.
    co_await stream->async_shutdown(as_tuple(use_awaitable));
    co_return;
  }
  // Only the chosen branch is evaluated, so stream and remote are moved once. The awaitable is
  // named first for the same reason as in servePlainConnection.
  auto serve = alpn == "h2"
                   ? serveHttp2(std::move(stream), std::move(remote), state->handler, state->opts)
                   : serveHttp1(std::move(stream), std::move(remote), true, state->handler,
                                state->opts);
  co_await std::move(serve);
}

}  // namespace

// On failure error is filled in and the returned acceptor is not open. On success error is left
// untouched, so the caller should pass it in empty.
tcp::acceptor openListener(asio::any_io_executor ex, const std::string& host, unsigned short port,
                           std::string& error, bool reusePort) {
  tcp::acceptor acceptor(ex);
  std::string where = "listen tcp " + host + ":" + std::to_string(port) + ": ";
  error_code ec;
  // An empty host means every interface: the IPv6 wildcard first, with the IPv4 one as the
  // fallback below.
  auto addr = host.empty() ? asio::ip::address(asio::ip::address_v6::any())
                           : asio::ip::make_address(host, ec);
  if (ec) {
    error = where + "invalid address: " + ec.message();
    return acceptor;
  }
  tcp::endpoint ep(addr, port);
  acceptor.open(ep.protocol(), ec);
  if (ec && host.empty()) {  // no IPv6 on this machine
    ep = tcp::endpoint(asio::ip::address_v4::any(), port);
    ec.clear();
    acceptor.open(ep.protocol(), ec);
  }
  if (ec) {
    error = where + "socket: " + ec.message();
    return acceptor;
  }
  // Lets one IPv6 wildcard socket take IPv4 clients too; they appear with IPv4-mapped addresses.
  if (ep.protocol() == tcp::v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  // Has to be set before bind, on each socket that shares the port; the kernel then spreads new
  // connections among them.
  if (reusePort) {
    int one = 1;
    ::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  }
  acceptor.bind(ep, ec);
  if (ec) {
    error = where + "bind: " + ec.message();
    acceptor.close();
    return acceptor;
  }
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error = where + "listen: " + ec.message();
    acceptor.close();
  }
  return acceptor;
}

awaitable<void> servePlain(tcp::acceptor acceptor, Handler handler, ServerOptions opts) {
  auto state = std::make_shared<ServerState>(ServerState{std::move(handler), opts, nullptr});
  // The lambda is not a coroutine itself. It passes state as an argument, so each connection's
  // frame owns a share and does not depend on the lambda's lifetime.
  auto loop = acceptLoop(std::move(acceptor), [state](tcp::socket sock) {
    return servePlainConnection(std::move(sock), state);
  });
  co_await std::move(loop);
}

awaitable<void> serveTLS(tcp::acceptor acceptor, Handler handler, ServerOptions opts,
                         std::shared_ptr<CertManager> manager) {
  auto state = std::make_shared<ServerState>(
      ServerState{std::move(handler), opts, std::move(manager)});
  auto loop = acceptLoop(std::move(acceptor), [state](tcp::socket sock) {
    return serveTlsConnection(std::move(sock), state);
  });
  co_await std::move(loop);
}

}  // namespace tc::http
