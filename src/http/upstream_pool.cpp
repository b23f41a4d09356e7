/*
 * Hands out connections to upstream servers, reusing idle ones before new ones are dialled. A
 * caller tries take first, falls back to connect, and gives the connection back through put once
 * its exchange is over. Idle connections wait in one queue per target key, oldest at the front,
 * and idleTotal_ has to change with every entry added or removed. A timer started by the first put
 * that keeps a connection drops the ones that have grown too old.
 */
#include "http/upstream_pool.hpp"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/connection_common.hpp"
#include "http/dial.hpp"
#include "util/deadline.hpp"

namespace tc::http {
using asio::as_tuple;
using asio::use_awaitable;
using tcp = asio::ip::tcp;
using TlsStream = asio::ssl::stream<tcp::socket>;

asio::execution_context::id UpstreamPool::id;

tcp::socket& UpstreamConn::socket() {
  return std::visit(
      [](auto& s) -> tcp::socket& {
        if constexpr (std::is_same_v<std::decay_t<decltype(s)>, tcp::socket>) return s;
        else return s.next_layer();
      },
      stream);
}

// Shuts down the TCP socket directly, so a TLS connection ends without a close_notify; errors are
// dropped because the peer may have gone already.
void UpstreamConn::close() {
  error_code ec;
  socket().shutdown(tcp::socket::shutdown_both, ec);
  socket().close(ec);
}

UpstreamPool::UpstreamPool(asio::execution_context& ctx)
    : asio::execution_context::service(ctx), tls_(asio::ssl::context::tls_client) {
  tls_.set_default_verify_paths();
  tls_.set_verify_mode(asio::ssl::verify_peer);
  SSL_CTX_set_min_proto_version(tls_.native_handle(), TLS1_2_VERSION);
}

UpstreamPool::~UpstreamPool() = default;

void UpstreamPool::shutdown() {
  // The timer goes now: its service may be destroyed before this one is.
  sweeper_.reset();
  // The sockets must go while the context's other services still exist, since a socket's
  // destructor calls into its own service.
  idle_.clear();
  idleTotal_ = 0;
}

namespace {
// The upstream closed (or wrote unasked) while the connection sat idle.
bool stillOpen(tcp::socket& s) {
  char c;
  // Peeking leaves any byte in place. A result of 0 means the peer closed and 1 means bytes are
  // waiting; only "nothing to read yet" passes. On TLS this looks at raw records, so any pending
  // record fails the check.
  ssize_t n = ::recv(s.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}
}  // namespace

std::unique_ptr<UpstreamConn> UpstreamPool::take(const std::string& key, bool checkOpen) {
  auto it = idle_.find(key);
  if (it == idle_.end()) return nullptr;
  auto now = CoarseClock::now();
  auto& list = it->second;
  while (!list.empty()) {
    Idle entry = std::move(list.back());  // most recently used first: warm and least likely closed
    list.pop_back();
    --idleTotal_;
    // Entries that fail are closed as `entry` leaves scope, and the loop tries the next older one.
    // Age is checked here too, because the sweep may not have reached an expired entry yet.
    if (now - entry.since < idleTimeout && entry.conn->buffer.size() == 0 &&
        (!checkOpen || stillOpen(entry.conn->socket()))) {
      entry.conn->reused = true;
      return std::move(entry.conn);
    }
  }
  return nullptr;
}

void UpstreamPool::put(std::unique_ptr<UpstreamConn> conn) {
  // The key is read before conn is moved into the queue.
  auto& list = idle_[conn->key];
  if (idleTotal_ >= maxIdle_ || list.size() >= maxIdlePerHost_) return;  // closes it
  list.push_back(Idle{std::move(conn), CoarseClock::now()});
  ++idleTotal_;
  if (!sweeper_) {
    auto& ioc = static_cast<asio::io_context&>(context());
    sweeper_ = std::make_unique<asio::steady_timer>(ioc);
    sweep();
  }
}

void UpstreamPool::sweep() {
  auto now = CoarseClock::now();
  for (auto it = idle_.begin(); it != idle_.end();) {
    auto& list = it->second;
    // put appends in time order, so the first entry young enough ends the scan of this queue.
    while (!list.empty() && now - list.front().since >= idleTimeout) {
      list.pop_front();
      --idleTotal_;
    }
    it = list.empty() ? idle_.erase(it) : std::next(it);
  }
  // With a 90 s limit and a sweep every 15 s, an unused connection can stay open for about 105 s.
  sweeper_->expires_after(std::chrono::seconds(15));
  sweeper_->async_wait([this](const error_code& ec) {
    if (!ec) sweep();
  });
}

awaitable<std::unique_ptr<UpstreamConn>> UpstreamPool::connect(const UpstreamTarget& target,
                                                               std::chrono::milliseconds timeout,
                                                               error_code& ec) {
  // Name resolution, the connection and the TLS handshake share the one limit.
  const auto deadline = Deadline::Clock::now() + timeout;
  tcp::socket sock = co_await dialWithin(target.host, target.port, timeout, ec);
  if (ec) co_return nullptr;
  error_code ignored;
  sock.set_option(tcp::no_delay(true), ignored);
  enableDrainHint(sock.native_handle());
  auto conn = std::make_unique<UpstreamConn>(UpstreamConn{std::move(sock), {}, target.key, false, {}, {}, std::nullopt});
  if (!target.tls()) co_return conn;
  TlsStream tls(std::move(std::get<tcp::socket>(conn->stream)), tls_);
  SSL_set_tlsext_host_name(tls.native_handle(), target.host.c_str());
  tls.set_verify_callback(asio::ssl::host_name_verification(target.host));
  tcp::socket& lowest = tls.next_layer();
  Deadline handshakeLimit(lowest.get_executor(), [&lowest] {
    error_code e;
    lowest.close(e);
  });
  handshakeLimit.armAt(deadline);
  auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::client, as_tuple(use_awaitable));
  if (hec) {
    // When the limit closes the socket, the handshake reports some other error; fired() turns that
    // into a time-out for the caller.
    ec = handshakeLimit.fired() ? error_code(asio::error::timed_out) : hec;
    co_return nullptr;
  }
  // Must come before the move below, as the limit's callback refers to the socket inside `tls`.
  handshakeLimit.disarm();
  conn->stream.emplace<TlsStream>(std::move(tls));
  co_return conn;
}

}  // namespace tc::http
