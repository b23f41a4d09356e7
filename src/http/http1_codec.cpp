#include "http/http1_codec.hpp"

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/error.hpp>

#include <array>
#include <cctype>
#include <charconv>
#include <optional>
#include <utility>

#include "http/connection_common.hpp"
#include "http/field_syntax.hpp"
#include "http/parse_reads.hpp"
#include "http/request_parser.hpp"
#include "http/send_now.hpp"
#include "http/server_options.hpp"
#include "tls/server_stream.hpp"
#include "util/byte_words.hpp"
#include "util/free_room.hpp"
#include "util/os_file.hpp"

namespace tc::http {
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::as_tuple;
using asio::use_awaitable;

namespace {

constexpr std::size_t kOutThreshold = 16 * 1024;   // buffered output before it goes out
constexpr std::chrono::milliseconds kDrainIdleGrace{500};
// A client leaving is watched for once its answer has taken this long.
constexpr std::chrono::milliseconds kWatchDelay{200};
constexpr std::size_t kDirectWrite = 8 * 1024;     // larger writes skip the buffer
constexpr std::size_t kDrainLimit = 256 * 1024;    // unread body we discard to keep alive
// Input buffer room beyond the header limit. The parser keeps an unfinished chunk-size line
// (extensions included) or trailer in the buffer, so the bound is what stops a client from
// growing it without end.
constexpr std::size_t kReadSlack = 64 * 1024;
constexpr std::size_t kFirstRead = 2 * 1024;
constexpr std::size_t kRead = 16 * 1024;
// A keep-alive connection silent this long gives back its buffers at the deadline wheel's
// next tick (10 to 110 ms after its answer). Buffers kept longer by connections that arrive
// fast end up as holes between the long-lived state of the connections after them, holes the
// heap cannot give back: kept 100 to 200 ms, they cost an idle connection a quarter more
// memory. A client sending its next request within 10 ms (a busy one, or one a few ms away)
// keeps them.
constexpr std::chrono::milliseconds kIdleTrim{10};

template <class Transport>
auto& lowestLayer(Transport& s) {
  return beast::get_lowest_layer(s);
}

void appendStatusLine(std::string& out, int status) {
  out.append("HTTP/1.1 ");
  char num[8];
  auto r = std::to_chars(num, num + sizeof num, status);
  out.append(num, r.ptr);
  out.push_back(' ');
  out.append(reasonPhrase(status));
  out.append("\r\n");
}

void appendHex(std::string& out, std::size_t n) {
  char num[24];
  auto r = std::to_chars(num, num + sizeof num, n, 16);
  out.append(num, r.ptr);
}

// Offset just past the blank line that ends the header block, or npos.
std::size_t headerEnd(std::string_view b) {
  for (std::size_t i = b.find('\n'); i != std::string_view::npos; i = b.find('\n', i + 1)) {
    if (i + 1 < b.size() && b[i + 1] == '\n') return i + 2;
    if (i + 2 < b.size() && b[i + 1] == '\r' && b[i + 2] == '\n') return i + 3;
  }
  return std::string_view::npos;
}

// Byte-level checks the parser is lenient about: NUL, a CR that ends no line, and obsolete
// line folding. Each lets two parsers disagree on where a field ends. Only bytes below 0x0e
// need a look: eight bytes are skipped at once when none is.
bool rawHeaderValid(std::string_view b) {
  std::size_t i = 0;
  while (i < b.size()) {
    if (b.size() - i >= 8) {
      const std::uint64_t low = words::below(words::load(b.data() + i), 0x0e);
      if (low == 0) {
        i += 8;
        continue;
      }
      i += words::firstFlagged(low);
    }
    const char c = b[i];
    if (c == '\0') return false;
    if (c == '\r' && (i + 1 >= b.size() || b[i + 1] != '\n')) return false;
    if (c == '\n' && i + 1 < b.size() && (b[i + 1] == ' ' || b[i + 1] == '\t')) return false;
    ++i;
  }
  return true;
}

// The parser waits for more input, at a chunk boundary, on a complete line it did not take.
// A well-formed size line there is only the last chunk waiting for its trailers; anything
// else (an unclosed quote in an extension makes the parser read on past the line end) is
// refused instead of being waited on.
bool chunkLineRefused(const beast::flat_buffer& in) {
  std::string_view v(static_cast<const char*>(in.data().data()), in.size());
  if (v.starts_with("\r\n")) v.remove_prefix(2);
  std::size_t eol = v.find("\r\n");
  if (eol == std::string_view::npos) return false;
  std::string_view line = v.substr(0, eol);
  std::size_t digits = 0;
  while (digits < line.size() && std::isxdigit(static_cast<unsigned char>(line[digits]))) ++digits;
  return digits == 0 || !validChunkExtensions(line.substr(digits));
}

// The server's own answer to a request it cannot hand to the handler.
std::string rejection(int status, std::string_view text) {
  std::string out;
  appendStatusLine(out, status);
  out.append("Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: ");
  out.append(std::to_string(text.size() + 1 + std::to_string(status).size()));
  out.append("\r\n\r\n").append(std::to_string(status)).append(" ").append(text);
  return out;
}

template <class Transport>
class Http1Connection final : public StreamCodec,
                              public Hijacker,
                              public FileSender,
                              public Drainable,
                              public std::enable_shared_from_this<Http1Connection<Transport>> {
 public:
  Http1Connection(std::shared_ptr<Transport> transport, std::string remote, bool tls,
                  const Handler& handler, const ServerOptions& opts, std::shared_ptr<void> hold)
      : hold_(std::move(hold)),
        transport_(std::move(transport)),
        remote_(std::move(remote)),
        tls_(tls),
        handler_(handler),
        opts_(opts),
        inBuf_(opts.maxHeaderBytes + kReadSlack),
        wheel_(loopService<DeadlineWheel>(transport_->get_executor())),
        stream_(*this, wheel_, [this] { onDeadline(); }),
        watchDelay_(wheel_, [this] { watchForClose(); }),
        idleTrim_(wheel_, [this] { trimIdle(); }) {}

  void start() {
    if (opts_.registry) registered_.emplace(opts_.registry->add(*this));
    asio::co_spawn(transport_->get_executor(), run(this->shared_from_this()), asio::detached);
  }

  // StreamCodec
  void sendInformational(int status, const Headers& fields) override;
  error_code sendHead(const AnswerHead& head) override;
  awaitable<error_code> sendBody(std::string_view data) override;
  bool endNow(const Headers& trailers, bool complete, error_code& ec) override;
  awaitable<error_code> flushOut() override { return writeOut(); }
  void resetStream() override { closeTransport(); }
  awaitable<IoResult> readBody(asio::mutable_buffer buf) override;
  const Headers& requestTrailers() const override { return reqTrailers_; }
  Hijacker* hijacker() override { return this; }
  FileSender* fileSender() override { return this; }

  // Hijacker
  awaitable<TakenConnection> takeOver(error_code& ec) override;
  // FileSender
  awaitable<IoResult> sendFile(int fd, std::uint64_t offset, std::uint64_t count) override;
  // Drainable: a busy connection closes after its answer, an idle one once it stayed idle for
  // a moment (closing it at once would reset a request already on its way). A tunnel that took
  // the connection over runs until it is cut.
  void drain() override {
    draining_ = true;
    closeAfter_ = true;
    if (!inRequest_ && inBuf_.size() == 0 && !hijacked_) stream_.deadline().arm(kDrainIdleGrace);
  }
  void cut() override { closeTransport(); }

  Transport& transport() { return *transport_; }
  void closeTransport() {
    error_code ec;
    lowestLayer(*transport_).shutdown(asio::socket_base::shutdown_both, ec);
    lowestLayer(*transport_).close(ec);
  }

 private:
  using Parser = RequestParser;

  // `self` keeps the connection alive from the moment the coroutine is made.
  awaitable<void> run(std::shared_ptr<Http1Connection> self);
  // What the connection does after an exchange (or the idle wait before one).
  enum class Next { serve, park, end };
  awaitable<Next> serveOne();
  void park();
  awaitable<void> reject(int status, std::string_view text);
  bool buildRequest(Parser& p);
  awaitable<error_code> writeOut(std::string_view extra = {});
  bool sendOutNow(error_code& ec);
  awaitable<void> sendContinue();
  awaitable<error_code> fill();
  awaitable<bool> drainBody();
  void resetForRequest();
  void bodyComplete();
  void watchForClose();
  void onClientReadable();
  void stopWatching();
  void onDeadline() {
    stream_.cancel();
    closeTransport();
  }
  void trimIdle() {
    if (inRequest_ || hijacked_ || inBuf_.size() != 0) return;
    stream_.releaseMemory();
    freeRoom(reqTrailers_);
    parser_.reset();
    reqFields_.release();
    freeRoom(out_);
    trimmed_ = true;
    error_code ignored;
    lowestLayer(*transport_).cancel(ignored);
  }

  std::shared_ptr<void> hold_;  // what the caller needs kept until the connection ends
  std::shared_ptr<Transport> transport_;
  std::string remote_;
  bool tls_;
  const Handler& handler_;
  const ServerOptions& opts_;
  beast::flat_buffer inBuf_;
  FlatFields reqFields_;  // the parser's text, kept from request to request
  std::optional<Parser> parser_;
  DeadlineWheel& wheel_;
  Stream stream_;  // one exchange at a time; its deadline is the connection's
  // Most answers are done before a client could be seen leaving: the watch starts only once
  // one takes a while, which spares the quick ones a readiness wait and its cancellation.
  Deadline watchDelay_;
  // An idle connection parks: its read is cancelled, its buffers are freed and its coroutines
  // end, leaving the object and one readiness wait, so thousands of idle clients cost little
  // memory.
  Deadline idleTrim_;
  bool trimmed_ = false;
  bool parked_ = false;
  Headers reqTrailers_;
  std::string out_;  // serialised output not yet written
  bool chunked_ = false;
  bool closeAfter_ = false;
  bool draining_ = false;
  bool inRequest_ = false;  // a request head arrived and its answer is not finished
  bool hijacked_ = false;
  bool continuePending_ = false;
  bool bodyDone_ = false;
  bool watching_ = false;  // waiting for the client to go away while the handler works
  bool mayWatch_ = false;  // the handler runs and the request is not an upgrade
  std::optional<LoopRegistry::Entry<Drainable>> registered_;
  Deadline::Clock::time_point readDeadline_;
  Deadline::Clock::time_point writeDeadline_;
};

template <class Transport>
void Http1Connection<Transport>::resetForRequest() {
  stream_.reset();
  parser_.reset();  // the last request's fields go now, not when the next one arrives
  reqTrailers_.clear();
  out_.clear();
  chunked_ = continuePending_ = bodyDone_ = inRequest_ = mayWatch_ = false;
}

template <class Transport>
awaitable<void> Http1Connection<Transport>::run([[maybe_unused]] std::shared_ptr<Http1Connection> self) {
  Next next = Next::serve;
  while (next == Next::serve) next = co_await serveOne();
  if (next == Next::park) {
    park();
  } else if (!hijacked_) {
    stream_.deadline().disarm();
    closeTransport();
  }
}

// The wait holds the connection; readable input starts the serving coroutine again. The
// request deadline stays armed: it, a drain or a cut closes the socket and ends the wait.
template <class Transport>
void Http1Connection<Transport>::park() {
  lowestLayer(*transport_).async_wait(
      asio::socket_base::wait_read, [self = this->shared_from_this()](const error_code& ec) {
        self->parked_ = false;
        if (ec) {
          self->stream_.deadline().disarm();
          self->closeTransport();
          return;
        }
        asio::co_spawn(self->transport_->get_executor(), self->run(self), asio::detached);
      });
}

template <class Transport>
awaitable<void> Http1Connection<Transport>::reject(int status, std::string_view text) {
  stream_.deadline().arm(std::chrono::seconds(5));
  std::string answer = rejection(status, text);
  co_await asio::async_write(*transport_, asio::buffer(answer), as_tuple(use_awaitable));
}

template <class Transport>
bool Http1Connection<Transport>::buildRequest(Parser& p) {
  Request& req = stream_.req;
  req.method = p.method();
  req.target = p.target();
  req.versionMajor = p.version() / 10;
  req.versionMinor = p.version() % 10;
  req.remoteAddr = remote_;
  req.tls = tls_;
  if constexpr (!std::is_same_v<Transport, asio::ip::tcp::socket>)
    req.tlsVersion = transport_->tlsVersion();
  int hosts = 0;
  int lengths = 0;
  int te = 0;
  bool onlyChunked = true;
  for (std::size_t i = 0; i < p.headFields(); ++i) {
    const auto [name, value] = p.field(i);
    if (value.find('\0') != std::string_view::npos || value.find('\r') != std::string_view::npos)
      return false;
    if (iequals(name, "Host")) {
      ++hosts;
      req.host = value;
      continue;
    }
    if (iequals(name, "Content-Length")) ++lengths;
    if (iequals(name, "Transfer-Encoding")) {
      ++te;
      onlyChunked = onlyChunked && iequals(trimOws(value), "chunked");
    }
    req.headers.addRaw(name, value);
  }
  // Ambiguous framing is never served: it is how requests get smuggled past a proxy.
  if (te && lengths > 0) return false;
  // Any other coding (even before a final "chunked") would reach the upstream undeclared.
  if (te && (te > 1 || !onlyChunked || !p.chunked())) return false;
  if (te && req.versionMajor == 1 && req.versionMinor == 0) return false;
  if (hosts > 1) return false;
  if (hosts == 0 && p.version() >= 11) return false;
  if (hosts == 1 && !validHostValue(req.host)) return false;
  if (!parseTarget(req.target, req.method, req)) return false;
  if (p.chunked()) {
    req.contentLength = -1;
  } else if (auto len = p.content_length()) {
    req.contentLength = static_cast<std::int64_t>(*len);
  } else {
    req.contentLength = 0;
  }
  continuePending_ = iequals(req.headers.get("Expect"), "100-continue") && p.version() >= 11;
  bodyDone_ = p.is_done();
  closeAfter_ = draining_ || !p.keep_alive() || req.headers.hasToken("Connection", "close");
  // A handshake's connection goes on as a tunnel: its next bytes are not a new request.
  mayWatch_ = !req.headers.hasToken("Connection", "upgrade");
  return true;
}

template <class Transport>
auto Http1Connection<Transport>::serveOne() -> awaitable<Next> {
  resetForRequest();
  const auto start = Deadline::Clock::now();
  readDeadline_ = start + opts_.readTimeout;
  // The whole request, from the first byte (or the idle wait before it) to the body's end.
  stream_.deadline().arm(opts_.readTimeout);
  if (inBuf_.size() == 0) idleTrim_.armAt(start + kIdleTrim);

  // Gather the whole header block first, so it can be checked byte by byte.
  std::size_t scanned = 0;
  while (true) {
    std::string_view have(static_cast<const char*>(inBuf_.data().data()), inBuf_.size());
    // Blank lines before a request line are tolerated.
    while (!have.empty() && (have.front() == '\r' || have.front() == '\n')) {
      inBuf_.consume(1);
      have.remove_prefix(1);
    }
    std::size_t end = headerEnd(have.substr(scanned > 3 ? scanned - 3 : 0));
    if (end != std::string_view::npos) {
      if (!rawHeaderValid(have.substr(0, end + (scanned > 3 ? scanned - 3 : 0)))) {
        co_await reject(400, "Bad Request");
        co_return Next::end;
      }
      break;
    }
    scanned = have.size();
    if (have.size() > opts_.maxHeaderBytes) {
      co_await reject(431, "Request Header Fields Too Large");
      co_return Next::end;
    }
    if (co_await fill()) co_return parked_ ? Next::park : Next::end;
  }
  parser_.emplace(reqFields_, validChunkExtensions);
  parser_->header_limit(static_cast<std::uint32_t>(opts_.maxHeaderBytes));
  parser_->body_limit(boost::none);
  // The whole head is buffered: it parses without a read (or a trip through the loop, or a
  // coroutine frame).
  error_code ec = parseBuffered(inBuf_, *parser_);
  if (ec == bhttp::error::need_more || (!ec && !parser_->is_header_done()))
    ec = co_await parseHeader(*transport_, inBuf_, *parser_);
  if (ec) {
    if (ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
        ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
        ec == asio::ssl::error::stream_truncated || ec == asio::error::bad_descriptor)
      co_return Next::end;
    if (ec == bhttp::error::header_limit)
      co_await reject(431, "Request Header Fields Too Large");
    else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category())
      co_await reject(400, "Bad Request");
    co_return Next::end;
  }
  inRequest_ = true;
  if (draining_) stream_.deadline().armAt(readDeadline_);  // the idle grace ends: this request may finish
  if (!buildRequest(*parser_)) {
    co_await reject(400, "Bad Request");
    co_return Next::end;
  }
  writeDeadline_ = opts_.writeTimeout.count() == 0 ? Deadline::Clock::time_point::max()
                                                   : Deadline::Clock::now() + opts_.writeTimeout;
  if (bodyDone_) bodyComplete();

  const error_code served = co_await stream_.serve(handler_);
  stopWatching();
  if (hijacked_ || served) co_return Next::end;
  if (closeAfter_) co_return Next::end;
  if (!bodyDone_ && !co_await drainBody()) co_return Next::end;
  co_return Next::serve;
}

// The request is read: the answer's deadline starts, and the client's leaving is noticed.
template <class Transport>
void Http1Connection<Transport>::bodyComplete() {
  if (writeDeadline_ == Deadline::Clock::time_point::max()) stream_.deadline().disarm();
  else stream_.deadline().armAt(writeDeadline_);
  if (mayWatch_) watchDelay_.arm(kWatchDelay);
}

template <class Transport>
void Http1Connection<Transport>::watchForClose() {
  if (watching_ || stream_.ended()) return;
  watching_ = true;
  lowestLayer(*transport_).async_wait(
      asio::socket_base::wait_read,
      [self = this->shared_from_this()](const error_code& ec) {
        if (ec || !self->watching_) {
          self->watching_ = false;
          return;
        }
        self->onClientReadable();
      });
}

// A client that closes while its answer is being prepared has gone away: the work for it is
// abandoned. Bytes that are a new request (pipelining) wait their turn instead. Over TLS the
// closing alert is the only readable record that small: a TLS 1.2 alert record, or a TLS 1.3
// record of 19 bytes (2-byte alert, content type, 16-byte tag).
template <class Transport>
void Http1Connection<Transport>::onClientReadable() {
  std::array<unsigned char, 5> peek{};
  const ssize_t n = ::recv(lowestLayer(*transport_).native_handle(), peek.data(), peek.size(),
                           MSG_PEEK | MSG_DONTWAIT);
  watching_ = false;
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
    watchForClose();
    return;
  }
  if (n > 0) {
    const bool closingAlert =
        tls_ && (peek[0] == 0x15 ||
                 (n == 5 && peek[0] == 0x17 && peek[3] == 0 && peek[4] == 19));
    if (!closingAlert) return;
  }
  closeAfter_ = true;
  stream_.cancel();
  closeTransport();
}

template <class Transport>
void Http1Connection<Transport>::stopWatching() {
  watchDelay_.disarm();
  if (!watching_) return;
  watching_ = false;
  error_code ignored;
  lowestLayer(*transport_).cancel(ignored);
}

template <class Transport>
awaitable<bool> Http1Connection<Transport>::drainBody() {
  std::array<char, 16 * 1024> scratch;
  std::size_t total = 0;
  while (!bodyDone_) {
    auto r = co_await readBody(asio::buffer(scratch));
    total += r.bytes;
    if (r.ec == asio::error::eof) break;
    if (r.ec || total > kDrainLimit) co_return false;
  }
  co_return true;
}

template <class Transport>
awaitable<void> Http1Connection<Transport>::sendContinue() {
  continuePending_ = false;
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  co_await asio::async_write(*transport_, asio::buffer(kContinue), as_tuple(use_awaitable));
}

template <class Transport>
awaitable<IoResult> Http1Connection<Transport>::readBody(asio::mutable_buffer buf) {
  if (bodyDone_ || !parser_) co_return IoResult{0, asio::error::eof};
  if (hijacked_) co_return IoResult{0, asio::error::operation_aborted};
  if (continuePending_) co_await sendContinue();
  if (buf.size() == 0) co_return IoResult{};
  auto& p = *parser_;
  p.bodyInto(buf);
  while (true) {
    if (Deadline::Clock::now() >= readDeadline_ && opts_.readTimeout.count() > 0)
      co_return IoResult{0, asio::error::timed_out};
    error_code ec = bhttp::error::need_more;
    std::size_t used = 0;
    if (inBuf_.size() > 0) {
      ec = {};
      used = p.put(inBuf_.data(), ec);
      inBuf_.consume(used);
    }
    std::size_t got = p.bodyBytes();
    if (ec == bhttp::error::need_buffer) ec = {};
    if (p.is_done()) {
      bodyDone_ = true;
      for (std::size_t i = p.headFields(); i < p.fieldCount(); ++i) {
        const auto [name, value] = p.field(i);
        reqTrailers_.addRaw(name, value);
      }
      bodyComplete();
      co_return IoResult{got, got ? error_code{} : error_code(asio::error::eof)};
    }
    if (got > 0 && (!ec || ec == bhttp::error::need_more)) co_return IoResult{got, {}};
    if (ec == bhttp::error::need_more && used == 0 && p.chunked() && chunkLineRefused(inBuf_))
      ec = bhttp::error::bad_chunk_extension;
    if (ec == bhttp::error::need_more) ec = co_await fill();
    if (ec) {
      closeAfter_ = true;  // framing of the rest is unknown
      co_return IoResult{got, ec};
    }
  }
}

// Reads more input into the buffer. An end of stream is a reset here: whatever was being read
// (a header block, a body) stopped before its framing said it would.
template <class Transport>
awaitable<error_code> Http1Connection<Transport>::fill() {
  // A request that starts on an empty buffer is read in a small piece first: most heads fit,
  // and an idle connection's buffer stays small (one that grows keeps its room until the
  // idle trim).
  const std::size_t want = inBuf_.size() == 0 && !inRequest_ ? kFirstRead : kRead;
  std::size_t room = std::min<std::size_t>(inBuf_.max_size() - inBuf_.size(), want);
  if (room == 0) co_return bhttp::error::buffer_overflow;
  auto [ec, n] = co_await transport_->async_read_some(inBuf_.prepare(room), as_tuple(use_awaitable));
  inBuf_.commit(n);
  idleTrim_.disarm();
  if (std::exchange(trimmed_, false) && ec == asio::error::operation_aborted) {
    inBuf_.shrink_to_fit();
    // TLS: the cancelled read has let go of its buffer; OpenSSL's go with it.
    if constexpr (!std::is_same_v<Transport, asio::ip::tcp::socket>) transport_->releaseBuffers();
    parked_ = true;
    co_return ec;
  }
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)
    co_return asio::error::connection_reset;
  co_return ec;
}

// Informational answers go out with the next output, ahead of the final answer.
template <class Transport>
void Http1Connection<Transport>::sendInformational(int status, const Headers& fields) {
  appendStatusLine(out_, status);
  for (const auto& [k, v] : fields) appendFieldLine(out_, k, v);
  out_.append("\r\n");
}

template <class Transport>
error_code Http1Connection<Transport>::sendHead(const AnswerHead& h) {
  const Request& req = stream_.req;
  Headers& fields = h.fields;
  if (!h.bodyless && !h.lengthKnown && !h.head) {
    if (req.versionMinor >= 1) chunked_ = true;
    else closeAfter_ = true;  // HTTP/1.0 without length: the end of the body is the close
  }
  if (h.shortBody) closeAfter_ = true;  // a body that ends short leaves the connection unusable
  if (closeAfter_) fields.set("Connection", "close");
  else if (fields.hasToken("Connection", "close")) closeAfter_ = true;

  std::string& out = out_;  // may already hold informational answers
  out.reserve(out.size() + 256 + h.body.size());
  appendStatusLine(out, h.status);
  if (!fields.has("Date")) appendFieldLine(out, "Date", httpDate());
  for (const auto& [k, v] : fields) appendFieldLine(out, k, v);
  if (chunked_) out.append("Transfer-Encoding: chunked\r\n");
  out.append("\r\n");
  if (!h.body.empty()) {
    if (chunked_) {
      appendHex(out, h.body.size());
      out.append("\r\n").append(h.body).append("\r\n");
    } else {
      out.append(h.body);
    }
  }
  // The head leaves with the body bytes that follow it (or the end, or a flush).
  return error_code{};
}

template <class Transport>
awaitable<error_code> Http1Connection<Transport>::writeOut(std::string_view extra) {
  std::array<asio::const_buffer, 3> bufs{asio::buffer(out_), asio::buffer(extra),
                                         asio::buffer(chunked_ && !extra.empty() ? "\r\n" : "",
                                                      chunked_ && !extra.empty() ? 2 : 0)};
  if (out_.empty() && extra.empty()) co_return error_code{};
  auto [ec, n] =
      co_await asio::async_write(*transport_, bufs, wholeWrite, as_tuple(use_awaitable));
  out_.clear();
  if (ec) closeTransport();
  co_return ec;
}

// Output is bounded: small pieces gather up to kOutThreshold, larger ones leave at once.
template <class Transport>
awaitable<error_code> Http1Connection<Transport>::sendBody(std::string_view data) {
  if (hijacked_) co_return asio::error::broken_pipe;
  if (chunked_) {
    appendHex(out_, data.size());
    out_.append("\r\n");
  }
  if (data.size() >= kDirectWrite) co_return co_await writeOut(data);
  out_.append(data);
  if (chunked_) out_.append("\r\n");
  if (out_.size() >= kOutThreshold) co_return co_await writeOut();
  co_return error_code{};
}

template <class Transport>
bool Http1Connection<Transport>::endNow(const Headers& trailers, bool complete, error_code& ec) {
  if (chunked_) {
    out_.append("0\r\n");
    for (const auto& [k, v] : trailers) appendFieldLine(out_, k, v);
    out_.append("\r\n");
  } else if (!complete) {
    closeAfter_ = true;  // the client waits for bytes that will never come
  }
  return out_.empty() || sendOutNow(ec);
}

// One send of what is queued, without waiting: true when all of it left or the send failed
// (ec says which), false when the socket took only part (or none, or the transport is TLS),
// the rest staying queued for writeOut.
template <class Transport>
bool Http1Connection<Transport>::sendOutNow(error_code& ec) {
  if constexpr (!std::is_same_v<Transport, asio::ip::tcp::socket>) {
    return false;
  } else {
    const std::size_t n = sendNow(*transport_, out_, ec);
    if (ec) {
      out_.clear();
      closeTransport();
      return true;
    }
    out_.erase(0, n);
    return out_.empty();
  }
}

template <class Transport>
awaitable<TakenConnection> Http1Connection<Transport>::takeOver(error_code& ec) {
  TakenConnection taken;
  if (stream_.headSent() || stream_.aborted() || hijacked_) {
    ec = asio::error::already_connected;
    co_return taken;
  }
  if (!out_.empty()) {
    if (auto wec = co_await writeOut(); wec) {
      ec = wec;
      co_return taken;
    }
  }
  hijacked_ = true;
  stopWatching();
  stream_.detach();
  stream_.deadline().disarm();
  auto data = inBuf_.data();
  taken.buffered.assign(static_cast<const char*>(data.data()), data.size());
  inBuf_.consume(inBuf_.size());

  class Taken final : public ByteStream {
   public:
    explicit Taken(std::shared_ptr<Http1Connection> c) : c_(std::move(c)) {}
    ~Taken() override { c_->closeTransport(); }
    awaitable<IoResult> readSome(asio::mutable_buffer buf) override {
      auto [ec, n] = co_await c_->transport().async_read_some(buf, as_tuple(use_awaitable));
      co_return IoResult{n, ec};
    }
    awaitable<IoResult> write(asio::const_buffer buf) override {
      auto [ec, n] = co_await asio::async_write(c_->transport(), buf, as_tuple(use_awaitable));
      co_return IoResult{n, ec};
    }
    void close() override { c_->closeTransport(); }
    asio::ip::tcp::socket* plainSocket() override {
      if constexpr (std::is_same_v<Transport, asio::ip::tcp::socket>) return &c_->transport();
      return nullptr;
    }

   private:
    std::shared_ptr<Http1Connection> c_;
  };
  taken.stream = std::make_unique<Taken>(this->shared_from_this());
  co_return taken;
}

template <class Transport>
awaitable<IoResult> Http1Connection<Transport>::sendFile(int fd, std::uint64_t offset,
                                                         std::uint64_t count) {
  constexpr bool plain = std::is_same_v<Transport, asio::ip::tcp::socket>;
  if (stream_.aborted() || stream_.cancelled() || hijacked_)
    co_return IoResult{0, asio::error::broken_pipe};
  if (auto ec = stream_.sendHeadNow(); ec) co_return IoResult{0, ec};
  if (!plain || chunked_ || stream_.isHead()) {
    // TLS (or chunked) needs the bytes in user space: large reads, no whole-file copy.
    std::string chunk;
    std::uint64_t sent = 0;
    while (sent < count) {
      chunk.resize(static_cast<std::size_t>(std::min<std::uint64_t>(count - sent, 256 * 1024)));
      ssize_t n = readAt(fd, chunk.data(), chunk.size(), offset + sent);
      if (n <= 0) co_return IoResult{sent, n == 0 ? asio::error::eof : error_code(errno, boost::system::system_category())};
      auto r = co_await stream_.write(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
      sent += r.bytes;
      if (r.ec) co_return IoResult{sent, r.ec};
    }
    co_return IoResult{sent, {}};
  } else {
    auto& sock = lowestLayer(*transport_);
    // Setting the mode is an ioctl each time; the socket keeps it, so only the first file asks.
    error_code ec;
    if (!sock.native_non_blocking()) sock.native_non_blocking(true, ec);
    // With MSG_MORE the header waits for the file's first bytes and leaves in their segment
    // instead of alone. Only when file bytes follow: otherwise it would wait for the cork timer.
    if (count > 0 && !out_.empty()) {
      ssize_t n = ::send(sock.native_handle(), out_.data(), out_.size(), MSG_MORE | MSG_NOSIGNAL);
      if (n > 0) out_.erase(0, static_cast<std::size_t>(n));
    }
    if (auto wec = co_await writeOut(); wec) co_return IoResult{0, wec};
    off_t off = static_cast<off_t>(offset);
    std::uint64_t sent = 0;
    while (sent < count) {
      ssize_t n = ::sendfile(sock.native_handle(), fd, &off,
                             static_cast<std::size_t>(std::min<std::uint64_t>(count - sent, 1u << 30)));
      if (n > 0) {
        sent += static_cast<std::uint64_t>(n);
        stream_.countBody(static_cast<std::uint64_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        auto [wec] = co_await sock.async_wait(asio::socket_base::wait_write, as_tuple(use_awaitable));
        if (wec) {
          stream_.abort();
          co_return IoResult{sent, wec};
        }
        continue;
      }
      stream_.abort();
      co_return IoResult{sent, n == 0 ? error_code(asio::error::eof)
                                      : error_code(errno, boost::system::system_category())};
    }
    co_return IoResult{sent, {}};
  }
}

}  // namespace

template <class Transport>
void startHttp1(std::shared_ptr<Transport> transport, std::string remoteAddr, bool tls,
                const Handler& handler, const ServerOptions& opts, std::shared_ptr<void> hold) {
  std::make_shared<Http1Connection<Transport>>(std::move(transport), std::move(remoteAddr), tls,
                                               handler, opts, std::move(hold))
      ->start();
}

template void startHttp1(std::shared_ptr<asio::ip::tcp::socket>, std::string, bool,
                         const Handler&, const ServerOptions&, std::shared_ptr<void>);
template void startHttp1(std::shared_ptr<tls::ServerStream>, std::string, bool, const Handler&,
                         const ServerOptions&, std::shared_ptr<void>);

}  // namespace tc::http
