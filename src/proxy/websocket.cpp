#include "proxy/websocket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "http/connection_common.hpp"
#include "http/chunked_write.hpp"
#include "http/dial.hpp"
#include "http/parse_reads.hpp"
#include "http/socket_deadline.hpp"
#include "http/url.hpp"
#include "util/metrics.hpp"
#include "proxy/byte_pump.hpp"
#include "proxy/forwarding_fields.hpp"
#include "proxy/proxy_server.hpp"
#include "util/version.hpp"

namespace tc {
namespace {
using tcp = asio::ip::tcp;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

namespace bhttp = boost::beast::http;

constexpr std::chrono::seconds kDialLimit{10};
constexpr std::chrono::seconds kAnswerLimit{60};
constexpr std::size_t kHeaderLimit = 64 * 1024;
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
  tcp::socket* plainSocket() override { return &s_; }

 private:
  tcp::socket s_;
};

// The client's handshake in HTTP/1.1 form: request line, Host, User-Agent, the client's
// end-to-end fields, then the forwarding fields the proxy sets and the upgrade itself. What
// the client claims about the forwarding chain is never passed on.
std::string handshakeText(const RequestContext& ctx) {
  const http::Request& req = ctx.req;
  http::Headers h = req.headers;
  const std::string upgrade(h.get("Upgrade"));
  removeHopByHop(h);
  h.remove("Forwarded");
  setForwardingFields(h, ctx);
  h.set("Connection", "Upgrade");
  h.set("Upgrade", upgrade);
  if (req.contentLength < 0) h.set("Transfer-Encoding", "chunked");

  std::string out;
  out.reserve(512);
  out.append(req.method).append(" ").append(req.target).append(" HTTP/1.1\r\n");
  out.append("Host: ").append(req.host).append("\r\n");
  out.append("User-Agent: ");
  if (const std::string* ua = h.find("User-Agent"))
    out.append(*ua);
  else
    out.append("tc-proxy/").append(Version);
  out.append("\r\n");
  for (const auto& [name, value] : h) {
    if (http::iequals(name, "User-Agent")) continue;
    http::appendFieldLine(out, name, value);
  }
  out.append("\r\n");
  return out;
}

// The handshake's body, if it declares one, in the framing it declared. Read through the
// server, so what the client sent after it stays behind until the upstream agrees to switch.
// False when the client's body broke off or its framing was bad.
awaitable<bool> sendBody(tcp::socket& s, http::Request& req) {
  if (req.contentLength == 0) co_return true;
  const bool chunked = req.contentLength < 0;
  auto buf = std::make_unique_for_overwrite<char[]>(kPumpBufferSize);
  while (true) {
    auto r = co_await req.body->read(asio::buffer(buf.get(), kPumpBufferSize));
    // A failed write shows as a missing answer.
    co_await http::writeBodyPiece(s, std::string_view(buf.get(), r.bytes), chunked);
    if (r.ec == asio::error::eof) break;
    if (r.ec) co_return false;
  }
  if (chunked) co_await asio::async_write(s, asio::buffer("0\r\n\r\n", 5), kAwait);
  co_return true;
}

using AnswerParser = bhttp::response_parser<bhttp::buffer_body>;

// Reads the upstream's answer head; informational answers other than 101 go to the client on
// the way. False when no usable head arrived in time.
awaitable<bool> readAnswerHead(tcp::socket& s, boost::beast::flat_buffer& buf,
                               std::optional<AnswerParser>& parser, http::ResponseWriter& w) {
  while (true) {
    parser.emplace();
    parser->header_limit(kHeaderLimit);
    parser->body_limit(boost::none);
    http::SocketDeadline deadline(s, kAnswerLimit);
    if (co_await http::parseHeader(s, buf, *parser)) co_return false;
    const int status = static_cast<int>(parser->get().result_int());
    if (status < 100 || status >= 200 || status == 101) co_return true;
    for (const auto& f : parser->get()) w.header().add(f.name_string(), f.value());
    w.writeHeader(status);
    w.header().clear();
  }
}

// The 101 head as the client receives it.
std::string switchingHead(const AnswerParser::value_type& msg) {
  std::string out = "HTTP/1.1 101 ";
  out.append(msg.reason()).append("\r\n");
  for (const auto& f : msg) http::appendFieldLine(out, f.name_string(), f.value());
  out.append("\r\n");
  return out;
}

// An upstream that refuses the upgrade gets an ordinary answer relayed, body framed by its own
// length or chunking. The connection closes after it: what the client sent after the handshake
// may be frames, which must never be read as a request.
awaitable<void> relayRefusal(tcp::socket& s, boost::beast::flat_buffer& buf, AnswerParser& parser,
                             http::ResponseWriter& w) {
  auto& msg = parser.get();
  http::Headers h;
  for (const auto& f : msg) h.add(f.name_string(), f.value());
  removeHopByHop(h);
  for (auto& [k, v] : h) w.header().addRaw(k, v);
  w.header().set("Connection", "close");
  w.writeHeader(static_cast<int>(msg.result_int()));
  auto chunk = std::make_unique_for_overwrite<char[]>(kPumpBufferSize);
  while (!parser.is_done()) {
    msg.body().data = chunk.get();
    msg.body().size = kPumpBufferSize;
    error_code ec;
    {
      http::SocketDeadline deadline(s, kAnswerLimit);
      ec = co_await http::parseSome(s, buf, parser);
    }
    if (ec == bhttp::error::need_buffer) ec = {};
    const std::size_t got = kPumpBufferSize - msg.body().size;
    if (got > 0) {
      auto written = co_await w.write(std::string_view(chunk.get(), got));
      if (written.ec) ec = written.ec;
    }
    if (ec) {
      w.abort();  // cut short: the client must not take it for the whole answer
      co_return;
    }
  }
}

}  // namespace

awaitable<int> proxyWebSocket(http::ResponseWriter& w, RequestContext& ctx,
                               std::string_view upstream) {
  // Dialled as written: plain TCP whatever the scheme; without a port there is nothing to dial.
  auto addr = http::parseUpstream(upstream);
  if (!addr || addr->host.empty() || addr->port.empty()) {
    co_await http::plainError(w, 502, "Backend unavailable");
    co_return 502;
  }
  error_code ec;
  // Built outside the co_await: g++ 12 destroys temporaries of a co_await expression twice
  // when the suspended frame is destroyed.
  auto dial = http::dialWithin(addr->host, addr->port, kDialLimit, ec);
  tcp::socket socket = co_await std::move(dial);
  if (ec) {
    ctx.server.upstreamState.markDown(upstream);
    co_await http::plainError(w, 502, "Backend unavailable");
    co_return 502;
  }
  ctx.server.upstreamState.markUp(upstream);
  // Frames are small and interactive: each goes out as soon as it is read, and a read that
  // took everything waits for the next frame instead of trying again at once.
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  enableDrainHint(socket.native_handle());

  http::Hijacker* hijacker = w.hijacker();
  if (hijacker == nullptr) {
    socket.close(ignored);
    co_await http::plainError(w, 500, "Not supported");
    co_return 500;
  }

  // Nothing of the client's but its handshake reaches the upstream until the upstream has
  // agreed to switch: a refused upgrade must not turn the connection into a raw pipe.
  const std::string handshake = handshakeText(ctx);
  boost::beast::flat_buffer answer;
  std::optional<AnswerParser> parser;
  auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(handshake), kAwait);
  if (!co_await sendBody(socket, ctx.req)) {
    co_await http::plainError(w, 400, "Bad Request");
    co_return 400;
  }
  bool answered = false;
  if (!wec) answered = co_await readAnswerHead(socket, answer, parser, w);
  if (!answered) {
    co_await http::plainError(w, 502, "Backend unavailable");
    co_return 502;
  }
  if (parser->get().result_int() != 101) {
    co_await relayRefusal(socket, answer, *parser, w);
    co_return static_cast<int>(parser->get().result_int());
  }

  http::TakenConnection client = co_await hijacker->takeOver(ec);
  if (ec || !client.stream) co_return 502;  // the upstream socket closes as it goes
  // From here on the connection is a tunnel, not an HTTP/1.1 connection.
  metrics::ProtocolSwitch tunnel(metrics::Protocol::http1, metrics::Protocol::websocket);
  SocketStream upstreamConn(std::move(socket));

  // The switch goes to the client with whatever the upstream sent right behind it; then what
  // the server had read past the handshake (frames sent without waiting) goes upstream.
  std::string toClient = switchingHead(parser->get());
  auto early = answer.data();
  toClient.append(static_cast<const char*>(early.data()), early.size());
  co_await client.stream->write(asio::buffer(toClient));
  if (!client.buffered.empty()) co_await upstreamConn.write(asio::buffer(client.buffered));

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
  co_return 101;
}

}  // namespace tc
