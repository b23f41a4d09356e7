#include "proxy/forwarder.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <charconv>
#include <memory>

#include "http/answer_parser.hpp"
#include "http/chunked_write.hpp"
#include "http/gunzip.hpp"
#include "http/parse_reads.hpp"
#include "http/send_now.hpp"
#include "http/socket_deadline.hpp"
#include "http/upstream_pool.hpp"
#include "http/url.hpp"
#include "util/buffer_pool.hpp"
#include "util/loop_service.hpp"
#include "util/metrics.hpp"
#include "proxy/cache.hpp"
#include "proxy/error_pages.hpp"
#include "proxy/forwarding_fields.hpp"
#include "proxy/proxy_server.hpp"

namespace tc {
namespace bhttp = boost::beast::http;
using asio::as_tuple;
using asio::use_awaitable;
using http::Headers;

namespace {

constexpr auto kConnectTimeout = std::chrono::seconds(10);
// The upstream's answer head, and any stall of the relay in either direction.
constexpr auto kUpstreamStall = std::chrono::seconds(60);
constexpr std::size_t kChunk = BufferPool::kSize;

bool printableAscii(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c > 0x7e) return false;
  return true;
}

// What the request's head tells the upstream about the exchange.
struct Outgoing {
  ConnectionNames named;     // the fields the client's Connection field ends at this hop
  std::string_view upgrade;  // the protocol asked for, when the client asks to upgrade
  bool chunked = false;
  bool addedGzip = false;
  bool valid = true;
};

Outgoing planOutgoing(const RequestContext& ctx) {
  const http::Request& in = ctx.req;
  const Headers& h = in.headers;
  Outgoing out;
  out.named = connectionNames(h);
  auto kept = [&](std::string_view name) { return !hopByHop(name, out.named) && h.has(name); };
  if (h.hasToken("Connection", "upgrade")) {
    out.upgrade = h.get("Upgrade");
    if (!printableAscii(out.upgrade)) out.valid = false;
  }
  out.addedGzip = !kept("Accept-Encoding") && !kept("Range") && in.method != "HEAD";
  out.chunked = in.contentLength < 0;
  return out;
}

// Serialised straight from the client's fields into `s`: those that end at this hop, the
// framing and the forwarding fields the proxy sets itself are left out, then the proxy's own
// follow.
void writeHead(std::string& s, const RequestContext& ctx, const Outgoing& out) {
  const http::Request& in = ctx.req;
  const Headers& h = in.headers;
  s.clear();
  s.append(in.method).append(" ").append(in.rawPath.empty() ? "/" : in.rawPath);
  if (in.hasQuery) s.append("?").append(in.rawQuery);
  s.append(" HTTP/1.1\r\nHost: ").append(in.host).append("\r\n");
  for (const auto& [k, v] : h) {
    if (hopByHop(k, out.named) || forwardingField(k) || http::iequals(k, "Content-Length") ||
        http::iequals(k, "Host"))
      continue;
    http::appendFieldLine(s, k, v);
  }
  appendForwardingFields(s, ctx);
  if (h.hasToken("Te", "trailers")) s.append("Te: trailers\r\n");
  if (!out.upgrade.empty()) s.append("Connection: Upgrade\r\nUpgrade: ").append(out.upgrade).append("\r\n");
  if (out.addedGzip) s.append("Accept-Encoding: gzip\r\n");
  if (in.contentLength > 0) {
    s.append("Content-Length: ").append(std::to_string(in.contentLength)).append("\r\n");
  } else if (out.chunked) {
    s.append("Transfer-Encoding: chunked\r\n");
  }
  s.append("\r\n");
}

// A request without a body and with an idempotent method can go out again on a new
// connection when a reused one turns out closed before any answer.
bool sendableAgain(const http::Request& req) {
  const auto& m = req.method;
  return req.contentLength == 0 &&
         (m == "GET" || m == "HEAD" || m == "OPTIONS" || m == "TRACE" || m == "PUT" || m == "DELETE");
}

enum class Outcome {
  complete,        // answered; log it
  unreachable,     // no connection could be opened: nothing was sent
  retryable,       // nothing reached the client and the request may be sent again
  failed,          // no usable answer: the 502 page
  broken,          // broke off after the status: aborted, not logged
  tooLarge,        // the body passed the location's limit
  badRequest,      // the request body's framing broke
};

// The first piece of the request body, read before any upstream is contacted, so a body whose
// framing breaks at once never reaches one.
struct BodyStart {
  std::string data;
  error_code ec;  // eof when that piece was the whole body
};

// A broken request body: bad framing is the client's fault (400); a client that went away
// abandons the upstream request.
Outcome bodyFailure(const error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_chunk).category()
             ? Outcome::badRequest
             : Outcome::failed;
}

awaitable<BodyStart> readBodyStart(const http::Request& req) {
  BodyStart start;
  start.data.resize(kChunk);
  auto r = co_await req.body->read(asio::buffer(start.data));
  start.data.resize(r.bytes);
  start.ec = r.ec;
  co_return start;
}

struct Exchange {
  RequestContext& ctx;
  rw& out;
  const Outgoing& request;
  http::UpstreamConn& conn;
  const BodyStart& start;
  std::uint32_t upstreamSlot;
  BufferPool& buffers;
  // Each step with the upstream (a write, the answer head, a piece of the body) must move
  // within kUpstreamStall, else the connection is closed under it.
  http::SocketDeadline stall{ctx.req.services.get<DeadlineWheel>(conn.socket().get_executor()),
                            conn.socket(), kUpstreamStall};
  bool reusable = false;
  std::int64_t total = 0;  // body bytes sent

  std::int64_t bodyLimit() const {
    auto mb = ctx.location.MaxBodyMB;
    if (mb <= 0 || mb > (INT64_MAX >> 20)) return -1;
    return mb << 20;
  }

  Outcome headFailed() const { return conn.reused ? Outcome::retryable : Outcome::failed; }

  // The written head without waiting, where the socket takes it (plain TCP): how much left.
  template <class Stream>
  std::size_t sendHeadNow(Stream& s, error_code& ec) {
    if constexpr (std::is_same_v<Stream, asio::ip::tcp::socket>) return http::sendNow(s, conn.head, ec);
    else return 0;
  }

  // The rest of the head, from `from` on, then the body.
  template <class Stream>
  awaitable<Outcome> sendRequest(Stream& s, std::size_t from) {
    if (from < conn.head.size()) {
      auto [ec, n] = co_await asio::async_write(s, asio::buffer(conn.head) + from,
                                                as_tuple(use_awaitable));
      if (ec) co_return headFailed();
    }
    if (ctx.req.contentLength == 0) co_return Outcome::complete;
    if (auto sent = co_await sendPiece(s, start.data); sent != Outcome::complete) co_return sent;
    error_code readError = start.ec;
    const auto buf = buffers.take();
    while (!readError) {
      auto r = co_await ctx.req.body->read(asio::buffer(buf.data(), kChunk));
      if (auto sent = co_await sendPiece(s, std::string_view(buf.data(), r.bytes));
          sent != Outcome::complete)
        co_return sent;
      readError = r.ec;
    }
    if (readError != asio::error::eof) co_return bodyFailure(readError);
    if (request.chunked) {
      // The last chunk carries the client's trailer fields along.
      std::string last = "0\r\n";
      for (const auto& [k, v] : ctx.req.body->trailers()) http::appendFieldLine(last, k, v);
      last.append("\r\n");
      auto [wec, wn] = co_await asio::async_write(s, asio::buffer(last), as_tuple(use_awaitable));
      if (wec) co_return Outcome::failed;
    }
    co_return Outcome::complete;
  }

  // One piece of the request body, framed anew for the upstream.
  template <class Stream>
  awaitable<Outcome> sendPiece(Stream& s, std::string_view data) {
    if (data.empty()) co_return Outcome::complete;
    total += static_cast<std::int64_t>(data.size());
    ctx.counts.BytesIn.fetch_add(data.size(), std::memory_order_relaxed);
    ctx.bytesIn += static_cast<std::int64_t>(data.size());
    metrics::countRequestBytes(ctx.site->MetricsSite, data.size());
    if (const auto limit = bodyLimit(); limit >= 0 && total > limit) co_return Outcome::tooLarge;
    stall.rearm();
    const error_code wec = co_await http::writeBodyPiece(s, data, request.chunked);
    co_return wec ? Outcome::failed : Outcome::complete;
  }

  template <class Stream>
  awaitable<Outcome> run(Stream& s) {
    writeHead(conn.head, ctx, request);
    // The head leaves once the loop has handled what its last poll brought in: the heads of
    // all the requests read together then go out close together, and an upstream worker woken
    // by the first finds the others waiting (a fifth fewer wake-ups per request).
    co_await asio::post(s.get_executor(), use_awaitable);
    // A request without a body usually leaves in one send, with no write coroutine.
    error_code sendError;
    const std::size_t sentNow = sendHeadNow(s, sendError);
    Outcome sent = sendError ? headFailed() : Outcome::complete;
    if (!sendError && (sentNow < conn.head.size() || ctx.req.contentLength != 0))
      sent = co_await sendRequest(s, sentNow);
    if (sent != Outcome::complete) co_return sent;
    const auto sentAt = std::chrono::steady_clock::now();

    std::optional<http::AnswerParser>& parser = conn.answer;
    const bool head = ctx.req.method == "HEAD";
    while (true) {
      parser.emplace(conn.answerFields, head);
      stall.rearm();
      const error_code ec = co_await http::parseHeader(s, conn.buffer, *parser);
      if (ec && stall.fired()) metrics::upstreamTimedOut(upstreamSlot);
      if (ec) {
        bool nothingRead = ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
                           ec == asio::error::connection_reset;
        co_return (conn.reused && nothingRead && sendableAgain(ctx.req)) ? Outcome::retryable
                                                                   : Outcome::failed;
      }
      const int status = parser->status();
      if (status == 101) co_return Outcome::failed;  // only the tunnel switches protocols
      if (status >= 100 && status < 200) {
        for (std::size_t i = 0; i < parser->headFields(); ++i) {
          const auto f = parser->field(i);
          out.header().add(f.name, f.value);
        }
        out.writeHeader(status);
        out.header().clear();
        continue;
      }
      break;
    }
    ctx.upstreamTime = std::chrono::steady_clock::now() - sentAt;
    metrics::upstreamAnswered(upstreamSlot, ctx.upstreamTime);
    co_return co_await relay(s, *parser);
  }

  // Not inside relay: its locals would swell that coroutine's frame.
  void store(std::string_view contentType, const std::string& body) const {
    CacheEntry entry;
    entry.ContentType = std::string(contentType);
    entry.ExpiresAt = Cache::Clock::now() + std::chrono::seconds(ctx.location.CacheTTL);
    entry.Status = 200;
    entry.Body = body;
    ctx.server.cache->Set(ctx.hostKey + ctx.req.requestURI(), std::move(entry));
  }

  template <class Stream>
  awaitable<Outcome> relay(Stream& s, http::AnswerParser& parser) {
    const int status = parser.status();
    // The head is relayed from the parser's fields; a chunked body's trailers follow them.
    const std::size_t headFields = parser.headFields();
    ConnectionNames named;
    std::string announced;  // the Trailer fields' values, joined
    for (std::size_t i = 0; i < headFields; ++i) {
      const auto f = parser.field(i);
      if (http::iequals(f.name, "Connection")) addConnectionNames(f.value, named);
      if (http::iequals(f.name, "Trailer")) announced.append(announced.empty() ? "" : ", ").append(f.value);
    }
    // A field of the head as it goes on to the client: none when it ends at this hop.
    auto relayed = [&](std::string_view name) -> std::optional<std::string_view> {
      if (hopByHop(name, named)) return std::nullopt;
      return parser.find(name);
    };
    // On the heap: it is rare, and inline it would push the frame past Asio's recycling.
    std::unique_ptr<http::Gunzip> gunzip;
    if (request.addedGzip && http::iequals(relayed("Content-Encoding").value_or(""), "gzip"))
      gunzip = std::make_unique<http::Gunzip>();
    std::int64_t declared = -1;
    if (auto cl = relayed("Content-Length"); cl && !gunzip) {
      std::from_chars(cl->data(), cl->data() + cl->size(), declared);
    }
    // An entry keeps only the body and its type: a body still in the upstream's coding (the
    // client asked for one itself) would later be served as if it were plain.
    const bool cacheable = ctx.location.CacheTTL > 0 && ctx.req.method == "GET" && status == 200 &&
                           cacheableHost(ctx.req.host) && (gunzip || !relayed("Content-Encoding"));
    if (declared > 0) ctx.counts.BytesOut.fetch_add(static_cast<std::uint64_t>(declared), std::memory_order_relaxed);

    std::string body;          // held back while it may still be cached
    bool holding = cacheable;
    bool statusSent = false;
    const auto buf = buffers.take();
    std::uint64_t compressedIn = 0;

    auto sendHead = [&] {
      out.header().reserve(out.header().size() + headFields + 2);
      for (std::size_t i = 0; i < headFields; ++i) {
        const auto [name, value] = parser.field(i);
        if (hopByHop(name, named) || http::iequals(name, "X-Powered-By") ||
            (gunzip && (http::iequals(name, "Content-Encoding") || http::iequals(name, "Content-Length"))))
          continue;
        out.header().add(name, value);
      }
      out.header().add("X-Powered-By", "TallowCrest-Proxy/4.0.0");
      if (!announced.empty()) out.header().add("Trailer", announced);
      out.writeHeader(status);
      statusSent = true;
    };
    // Relays (or holds) a piece of the body in two parts. emitNow does what needs no I/O and
    // says whether that was all, `ok` saying how it went: the common small answer then costs no
    // coroutine frame, here or in the writers. emitRest does the rest.
    auto emitNow = [&](std::string_view data, bool& ok) {
      ok = true;
      if (data.empty()) return true;
      if (holding) {
        if (body.size() + data.size() > Cache::maxEntryBytes) return false;
        body.append(data);
        return true;
      }
      if (!statusSent) sendHead();
      http::IoResult r;
      if (!out.writeNow(data, r)) return false;
      ok = !r.ec;
      return true;
    };
    auto emitRest = [&](std::string_view data) -> awaitable<bool> {
      if (holding) {
        holding = false;  // too large to keep: relay what we have and stream the rest
        body.append(data);
        if (!statusSent) sendHead();
        auto r = co_await out.write(body);
        body.clear();
        co_return !r.ec;
      }
      auto r = co_await out.write(data);  // emitNow sent the head
      co_return !r.ec;
    };
    // Decoded output goes on in bounded steps: a small piece that inflates a thousandfold is
    // never held whole.
    auto emitDecoded = [&](std::string_view in, error_code& ec) -> awaitable<bool> {
      gunzip->feed(in);
      while (gunzip->pending()) {
        auto step = gunzip->next();
        if (!step.ok) {
          ec = bhttp::error::bad_chunk;
          break;
        }
        bool ok = false;
        if (!emitNow(step.data, ok)) ok = co_await emitRest(step.data);
        if (!ok) co_return false;
      }
      co_return true;
    };

    if (!holding) sendHead();
    while (!parser.is_done()) {
      parser.bodyInto(asio::buffer(buf.data(), kChunk));
      stall.rearm();
      // read_some hands over what has arrived, so streamed answers are not held back.
      error_code ec = http::parseBuffered(conn.buffer, parser);
      if (ec == bhttp::error::need_more) ec = co_await http::parseSome(s, conn.buffer, parser);
      if (ec == bhttp::error::need_buffer) ec = {};
      const std::size_t got = parser.bodyBytes();
      if (got == 0 && !ec) continue;
      std::string_view chunk(buf.data(), got);
      if (gunzip) compressedIn += got;
      bool relayed = false;
      if (gunzip) relayed = co_await emitDecoded(chunk, ec);
      else if (!emitNow(chunk, relayed)) relayed = co_await emitRest(chunk);
      if (!relayed) {
        out.abort();
        co_return Outcome::broken;
      }
      if (ec) {
        // A cacheable body that broke off is not relayed as if complete: nothing was sent yet,
        // so the client gets the 502 page.
        if (!statusSent) co_return Outcome::failed;
        out.abort();
        co_return Outcome::broken;
      }
    }
    // The framing ended inside the gzip stream: the decoded body is cut short, and without a
    // length of its own the client could not tell.
    if (gunzip && compressedIn > 0 && !gunzip->finished()) {
      if (!statusSent) co_return Outcome::failed;
      out.abort();
      co_return Outcome::broken;
    }
    if (holding) {
      store(relayed("Content-Type").value_or(""), body);
      sendHead();
      if (auto r = co_await out.write(body); r.ec) {
        out.abort();
        co_return Outcome::broken;
      }
    }
    for (std::size_t i = headFields; i < parser.fieldCount(); ++i) {
      const auto f = parser.field(i);
      out.trailers().add(f.name, f.value);
    }
    reusable = parser.keep_alive();
    co_return Outcome::complete;
  }
};

awaitable<void> onUpstreamError(rw& out, RequestContext& ctx) {
  co_await sendError(out, ctx.site.get(), 502, "Bad Gateway", "The origin server is not responding.",
                     ctx.hostKey);
}

// One attempt on the location's upstream `which`: an idle connection when `reuse` allows, else
// a new one. A connection that cannot be opened marks the upstream down; one that opens marks
// it up.
awaitable<Outcome> exchangeWith(rw& out, RequestContext& ctx, const Outgoing& request,
                                const BodyStart& start, std::size_t which, bool reuse) {
  const std::string& address = ctx.location.Upstreams[which];
  const auto& slots = ctx.location.MetricsUpstreams;
  const std::uint32_t slot = which < slots.size() ? slots[which] : metrics::kOtherUpstream;
  ctx.upstream = address;
  const auto& targets = ctx.location.UpstreamTargets;
  const http::UpstreamTarget* target =
      which < targets.size() && targets[which] ? &*targets[which] : nullptr;
  if (!target) co_return Outcome::failed;
  auto ex = co_await asio::this_coro::executor;
  auto& pool = ctx.req.services.get<http::UpstreamPool>(ex);
  // A plain connection that turns out closed is noticed at the answer and the request sent
  // again, so only the others pay for a liveness check on the way out of the pool. (A TLS
  // peer's closing alert reads as data, not as a close.)
  const bool check = !sendableAgain(ctx.req) || target->tls();
  std::unique_ptr<http::UpstreamConn> conn = reuse ? pool.take(target->key, check) : nullptr;
  if (!conn) {
    error_code ec;
    conn = co_await pool.connect(*target, kConnectTimeout, ec);
    if (!conn) {
      metrics::upstreamConnectFailed(slot, ec == asio::error::timed_out);
      ctx.server.upstreamState.markDown(address);
      co_return Outcome::unreachable;
    }
    ctx.server.upstreamState.markUp(address);
  }
  if (ctx.req.cancellation.cancelled()) {
    conn->close();
    co_return Outcome::broken;
  }
  // A client that goes away abandons the exchange: the connection closes under it at once.
  auto abandon = ctx.req.cancellation.onCancel([c = conn.get()] { c->close(); });
  Exchange exchange{ctx, out, request, *conn, start, slot, ctx.req.services.get<BufferPool>(ex)};
  Outcome outcome = co_await std::visit([&](auto& s) { return exchange.run(s); }, conn->stream);
  if (ctx.req.cancellation.cancelled()) outcome = Outcome::broken;
  if (outcome == Outcome::complete && exchange.reusable) pool.put(std::move(conn));
  else conn->close();
  co_return outcome;
}

}  // namespace

awaitable<void> forwardUpstream(rw& out, RequestContext& ctx) {
  const Outgoing request = planOutgoing(ctx);
  Outcome outcome = Outcome::failed;
  // Most requests have no body: they need no read, nor the coroutine frame of one. (Not a
  // conditional expression: GCC 12 mishandles a co_await in one.)
  BodyStart start{{}, asio::error::eof};
  if (ctx.req.contentLength != 0) start = co_await readBodyStart(ctx.req);
  if (start.ec && start.ec != asio::error::eof) {
    outcome = bodyFailure(start.ec);
  } else if (request.valid) {
    const auto& upstreams = ctx.location.Upstreams;
    const UpstreamState& state = ctx.server.upstreamState;
    const std::size_t first = pickUpstream(upstreams, state);
    outcome = co_await exchangeWith(out, ctx, request, start, first, true);
    // Once more when nothing reached the upstream, or a reused connection died before any
    // answer: on another upstream not marked down, else (the connection only went stale) on a
    // new connection to the same one.
    if ((outcome == Outcome::unreachable || outcome == Outcome::retryable) &&
        !ctx.req.cancellation.cancelled()) {
      if (auto other = pickOtherUpstream(upstreams, state, first))
        outcome = co_await exchangeWith(out, ctx, request, start, *other, false);
      else if (outcome == Outcome::retryable)
        outcome = co_await exchangeWith(out, ctx, request, start, first, false);
    }
  }
  // Nothing reaches a client that went away, and its request is not logged.
  if (ctx.req.cancellation.cancelled()) co_return;
  switch (outcome) {
    case Outcome::broken:
      co_return;
    case Outcome::tooLarge:
      co_await sendBodyTooLarge(out, ctx.site.get(), ctx.location.MaxBodyMB, ctx.hostKey);
      break;
    case Outcome::badRequest:
      co_await http::plainError(out, 400, "Bad Request");
      break;
    case Outcome::failed:
    case Outcome::unreachable:
    case Outcome::retryable:
      co_await onUpstreamError(out, ctx);
      break;
    case Outcome::complete:
      break;
  }
  logAnswer(ctx, out.status, out.size);
}

}  // namespace tc
