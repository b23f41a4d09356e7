#include "proxy/websocket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <exception>
#include <memory>
#include <string>

#include "http/connection_common.hpp"
#include "http/dial.hpp"
#include "http/url.hpp"
#include "util/version.hpp"

namespace tc {
namespace {
using tcp = asio::ip::tcp;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

constexpr std::chrono::seconds kDialLimit{10};
constexpr std::size_t kPumpBufferSize = 32 * 1024;

// The upstream side of a tunnel as a byte stream, so both copy directions run the same code.
class SocketStream final : public http::ByteStream {
 public:
  explicit SocketStream(tcp::socket s) : s_(std::move(s)) {}
  ~SocketStream() override { close(); }
  awaitable<http::IoResult> readSome(asio::mutable_buffer buf) override {
    auto [ec, n] = co_await s_.async_read_some(buf, kAwait);
    co_return http::IoResult{n, ec};
  }
  awaitable<http::IoResult> write(asio::const_buffer buf) override {
    auto [ec, n] = co_await asio::async_write(s_, buf, kAwait);
    co_return http::IoResult{n, ec};
  }
  void close() override {
    error_code ignored;
    s_.shutdown(tcp::socket::shutdown_both, ignored);
    s_.close(ignored);
  }

 private:
  tcp::socket s_;
};

// The client's handshake request in HTTP/1.1 form, with the forwarding fields naming the
// client: request line, Host, User-Agent, the client's other fields, then the two replaced.
std::string handshakeText(const http::Request& req, std::string_view clientAddr) {
  std::string out;
  out.reserve(512);
  out.append(req.method).append(" ").append(req.target).append(" HTTP/1.1\r\n");
  out.append("Host: ").append(req.host).append("\r\n");
  out.append("User-Agent: ");
  if (const std::string* ua = req.headers.find("User-Agent"))
    out.append(*ua);
  else
    out.append("tc-proxy/").append(Version);
  out.append("\r\n");
  for (const auto& [name, value] : req.headers) {
    if (http::iequals(name, "User-Agent") || http::iequals(name, "X-Real-Ip") ||
        http::iequals(name, "X-Forwarded-For"))
      continue;
    out.append(name).append(": ").append(value).append("\r\n");
  }
  out.append("X-Real-Ip: ").append(clientAddr).append("\r\n");
  out.append("X-Forwarded-For: ").append(clientAddr).append("\r\n");
  out.append("\r\n");
  return out;
}

// Copies src to dst until reading src fails. A failed write drops that direction's bytes
// from then on; only the read decides when the copy ends.
awaitable<void> pumpBytes(http::ByteStream& dst, http::ByteStream& src) {
  auto buf = std::make_unique_for_overwrite<char[]>(kPumpBufferSize);
  while (true) {
    auto r = co_await src.readSome(asio::buffer(buf.get(), kPumpBufferSize));
    if (r.bytes > 0) co_await dst.write(asio::buffer(buf.get(), r.bytes));
    if (r.ec) co_return;
  }
}

}  // namespace

awaitable<void> proxyWebSocket(http::ResponseWriter& w, RequestContext& ctx,
                               std::string_view upstream) {
  // Dialled as written: plain TCP whatever the scheme; without a port there is nothing to dial.
  auto addr = http::parseUpstream(upstream);
  if (!addr || addr->host.empty() || addr->port.empty()) {
    co_await http::plainError(w, 502, "Backend unavailable");
    co_return;
  }
  error_code ec;
  // Built outside the co_await: g++ 12 destroys temporaries of a co_await expression twice
  // when the suspended frame is destroyed.
  auto dial = http::dialWithin(addr->host, addr->port, kDialLimit, ec);
  tcp::socket socket = co_await std::move(dial);
  if (ec) {
    co_await http::plainError(w, 502, "Backend unavailable");
    co_return;
  }
  // Frames are small and interactive: each goes out as soon as it is read.
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  SocketStream upstreamConn(std::move(socket));

  http::Hijacker* hijacker = w.hijacker();
  if (hijacker == nullptr) {
    upstreamConn.close();
    co_await http::plainError(w, 500, "Not supported");
    co_return;
  }
  http::TakenConnection client = co_await hijacker->takeOver(ec);
  if (ec || !client.stream) co_return;  // upstreamConn closes as it goes

  // What the server had read past the request head goes right after the replayed head: an
  // unread body in the client's framing and any frames sent without waiting for the answer.
  // A failed write is not fatal here: the copies notice a dead connection on their own.
  std::string head = handshakeText(ctx.req, ctx.clientAddr);
  head.append(client.buffered);
  co_await upstreamConn.write(asio::buffer(head));

  auto ex = co_await asio::this_coro::executor;
  http::Signal copyEnded(ex);
  int ended = 0;
  auto onEnd = [&](std::exception_ptr) {
    ++ended;
    copyEnded.notify();
  };
  asio::co_spawn(ex, pumpBytes(upstreamConn, *client.stream), onEnd);
  asio::co_spawn(ex, pumpBytes(*client.stream, upstreamConn), onEnd);

  // The first side to end ends the tunnel: no half-closed connection is kept. Closing makes
  // the other copy's read fail at once; it is waited for because it uses both connections.
  co_await copyEnded.wait();
  client.stream->close();
  upstreamConn.close();
  while (ended < 2) co_await copyEnded.wait();
}

}  // namespace tc
