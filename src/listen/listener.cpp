#include "listen/listener.hpp"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <optional>
#include <vector>

#include "http/connection_common.hpp"
#include "http/http1_codec.hpp"
#include "http/http2_codec.hpp"
#include "util/metrics.hpp"
#include "tls/cert_manager.hpp"
#include "tls/client_hello.hpp"
#include "tls/tls_context.hpp"
#include "util/deadline.hpp"

namespace tc::listen {
using asio::as_tuple;
using http::LoopRegistry;
using http::TlsStream;
using asio::use_awaitable;
using tcp = asio::ip::tcp;

namespace {

struct ServerState {
  Handler handler;
  ServerOptions opts;
  std::shared_ptr<CertManager> manager;
};

using Share = LoopBalance::Share;

// What a connection keeps until it ends: the state its handler and options live in, and its
// place in the open-connections counts.
struct ConnectionHold {
  ConnectionHold(std::shared_ptr<ServerState> s, metrics::Protocol p, Share share)
      : state(std::move(s)), open(p), share(std::move(share)) {}
  std::shared_ptr<ServerState> state;
  metrics::OpenConnection open;
  Share share;
};

template <class Transport>
void startHttp1(std::shared_ptr<Transport> transport, std::string remote, bool tls,
                const std::shared_ptr<ServerState>& state, Share share) {
  auto hold = std::make_shared<ConnectionHold>(state, metrics::Protocol::http1, std::move(share));
  http::startHttp1(std::move(transport), std::move(remote), tls, state->handler, state->opts,
                   std::move(hold));
}

// Out of descriptors: pause accepting instead of spinning on the error.
bool pauseForError(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec.value() == ENFILE;
}

// Takes each accepted socket to `serve` (which returns at once), through the balance when the
// loop is in one.
awaitable<void> acceptLoop(tcp::acceptor acceptor, LoopRegistry* registry, Balancing balancing,
                           LoopBalance::Kind kind, LoopBalance::Serve serve) {
  auto ex = co_await asio::this_coro::executor;
  if (balancing.balance) balancing.balance->join(balancing.loop, kind, ex, serve);
  asio::steady_timer backoff(ex);
  std::optional<LoopRegistry::Entry<tcp::acceptor>> registered;
  if (registry) registered.emplace(registry->add(acceptor));
  // Accepted sockets inherit it: their reads tell when they drained the socket.
  enableDrainHint(acceptor.native_handle());
  while (true) {
    auto [ec, sock] = co_await acceptor.async_accept(as_tuple(use_awaitable));
    if (ec) {
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
      if (pauseForError(ec)) {
        backoff.expires_after(std::chrono::milliseconds(100));
        co_await backoff.async_wait(as_tuple(use_awaitable));
      }
      continue;
    }
    error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    if (balancing.balance) balancing.balance->place(balancing.loop, kind, std::move(sock));
    else serve(std::move(sock), Share{});
  }
}

// The ClientHello, read off the socket; the handshake is then fed these bytes first. A client
// that sends part of it and waits costs a pending read, nothing more.
struct HelloBytes {
  std::vector<std::uint8_t> data;
  HelloStatus status = HelloStatus::incomplete;
};

constexpr std::size_t kHelloStart = 1024;
constexpr std::size_t kHelloMax = 16 * 1024 + 512;

awaitable<HelloBytes> readHello(tcp::socket& sock, ClientHelloInfo& hello) {
  HelloBytes in;
  std::size_t used = 0;
  in.data.resize(kHelloStart);
  while (in.status == HelloStatus::incomplete) {
    if (used == in.data.size()) {
      if (used == kHelloMax) {
        in.status = HelloStatus::invalid;
        break;
      }
      in.data.resize(std::min(kHelloMax, used * 2));
    }
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(in.data.data() + used,
                                                              in.data.size() - used),
                                                 as_tuple(use_awaitable));
    if (ec) {
      in.status = HelloStatus::invalid;
      break;
    }
    used += n;
    hello = ClientHelloInfo{};
    in.status = parseClientHello(std::span(in.data.data(), used), hello);
  }
  in.data.resize(used);
  co_return in;
}

void servePlainConnection(tcp::socket sock, const std::shared_ptr<ServerState>& state,
                          Share share) {
  error_code ec;
  auto ep = sock.remote_endpoint(ec);
  if (ec) return;
  startHttp1(std::make_shared<tcp::socket>(std::move(sock)), http::endpointText(ep), false, state,
             std::move(share));
}

awaitable<void> serveTlsConnection(tcp::socket sock, std::shared_ptr<ServerState> state,
                                   Share share) {
  std::string remote;
  {
    error_code ec;
    auto ep = sock.remote_endpoint(ec);
    if (ec) co_return;
    remote = http::endpointText(ep);
  }
  // The ClientHello and the handshake share one limit; the socket closes when it passes.
  auto limit = state->opts.readTimeout.count() ? state->opts.readTimeout
                                               : std::chrono::milliseconds(30'000);
  ClientHelloInfo hello;
  auto raw = std::make_shared<tcp::socket>(std::move(sock));
  tcp::socket* lowest = raw.get();
  Deadline handshakeDeadline(raw->get_executor(), [&lowest] {
    error_code ec;
    lowest->close(ec);
  });
  handshakeDeadline.arm(limit);
  HelloBytes helloBytes = co_await readHello(*raw, hello);
  if (helloBytes.status != HelloStatus::ok) co_return;
  auto ctx = co_await state->manager->getCertificate(hello);
  // No certificate: handshake on a context without one, so the client gets an alert.
  static const auto refusing = makeRefusingContext();
  auto stream = std::make_shared<TlsStream>(std::move(*raw), ctx ? *ctx : *refusing);
  if (!hello.serverName.empty())
    SSL_set_tlsext_host_name(stream->native_handle(), hello.serverName.c_str());

  lowest = &stream->next_layer();
  auto [hec, used] = co_await stream->async_handshake(asio::buffer(helloBytes.data),
                                                     as_tuple(use_awaitable));
  handshakeDeadline.disarm();
  metrics::tlsHandshakeDone(!hec && ctx);
  if (hec || !ctx) co_return;

  const std::string_view alpn = stream->alpn();
  if (alpn == "acme-tls/1") {
    // The validation is the handshake itself; nothing else is spoken.
    co_await stream->async_shutdown(as_tuple(use_awaitable));
    co_return;
  }
  if (alpn != "h2") {
    startHttp1(std::move(stream), std::move(remote), true, state, std::move(share));
    co_return;
  }
  // The session runs on its own: this frame, with the ClientHello it read, ends now instead of
  // staying with a connection that may idle for minutes.
  auto hold = std::make_shared<ConnectionHold>(state, metrics::Protocol::http2, std::move(share));
  http::startHttp2(std::move(stream), std::move(remote), state->handler, state->opts,
                   std::move(hold));
}

}  // namespace

std::string listenErrorText(const std::string& host, unsigned short port, std::string_view what) {
  std::string text = "listen tcp " + host + ":" + std::to_string(port) + ": ";
  return text.append(what);
}

namespace {

// Opens `sock` for binding to host:port: every interface when host is empty (IPv6 with IPv4
// mapped, or IPv4 alone on a machine without IPv6). SO_REUSEPORT when asked, so every loop
// binds its own socket. Nullopt and the error text on failure.
template <class Socket>
std::optional<typename Socket::endpoint_type> openFor(Socket& sock, const std::string& host,
                                                      unsigned short port, bool reusePort,
                                                      const std::string& where,
                                                      std::string& error) {
  error_code ec;
  auto addr = host.empty() ? asio::ip::address(asio::ip::address_v6::any())
                           : asio::ip::make_address(host, ec);
  if (ec) {
    error = where + "invalid address: " + ec.message();
    return std::nullopt;
  }
  typename Socket::endpoint_type ep(addr, port);
  sock.open(ep.protocol(), ec);
  if (ec && host.empty()) {  // no IPv6 on this machine
    ep = typename Socket::endpoint_type(asio::ip::address_v4::any(), port);
    ec.clear();
    sock.open(ep.protocol(), ec);
  }
  if (ec) {
    error = where + "socket: " + ec.message();
    return std::nullopt;
  }
  if (ep.address().is_v6()) sock.set_option(asio::ip::v6_only(false), ec);
  if (reusePort) {
    int one = 1;
    ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  }
  return ep;
}

}  // namespace

tcp::acceptor openListener(asio::any_io_executor ex, const std::string& host, unsigned short port,
                           std::string& error, bool reusePort) {
  tcp::acceptor acceptor(ex);
  std::string where = listenErrorText(host, port, "");
  error_code ec;
  auto ep = openFor(acceptor, host, port, reusePort, where, error);
  if (!ep) return acceptor;
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(*ep, ec);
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

asio::ip::udp::socket openUdpSocket(asio::any_io_executor ex, const std::string& host,
                                    unsigned short port, std::string& error) {
  asio::ip::udp::socket sock(ex);
  const std::string where = "listen udp " + host + ":" + std::to_string(port) + ": ";
  auto ep = openFor(sock, host, port, true, where, error);
  if (!ep) return sock;
  error_code ec;
  sock.non_blocking(true, ec);
  sock.bind(*ep, ec);
  if (ec) {
    error = where + "bind: " + ec.message();
    sock.close(ec);
  }
  return sock;
}

awaitable<void> servePlain(tcp::acceptor acceptor, Handler handler, ServerOptions opts,
                           Balancing balancing) {
  auto state = std::make_shared<ServerState>(ServerState{std::move(handler), opts, nullptr});
  auto loop = acceptLoop(std::move(acceptor), opts.registry, balancing, LoopBalance::Kind::plain,
                         [state](tcp::socket sock, Share share) {
                           servePlainConnection(std::move(sock), state, std::move(share));
                         });
  co_await std::move(loop);
}

awaitable<void> serveTLS(tcp::acceptor acceptor, Handler handler, ServerOptions opts,
                         std::shared_ptr<CertManager> manager, Balancing balancing) {
  if (!opts.altSvc.empty()) {
    // HTTP/3 is offered beside: every answer over TCP says where.
    handler = [inner = std::move(handler), altSvc = opts.altSvc](http::ResponseWriter& w,
                                                                 http::Request& r) {
      w.header().set("Alt-Svc", altSvc);
      return inner(w, r);
    };
  }
  auto state = std::make_shared<ServerState>(
      ServerState{std::move(handler), opts, std::move(manager)});
  auto loop = acceptLoop(std::move(acceptor), opts.registry, balancing, LoopBalance::Kind::tls,
                         [state](tcp::socket sock, Share share) {
                           auto ex = sock.get_executor();
                           asio::co_spawn(
                               ex, serveTlsConnection(std::move(sock), state, std::move(share)),
                               asio::detached);
                         });
  co_await std::move(loop);
}

}  // namespace tc::listen
