#include "http/http1_connection.hpp"

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <array>
#include <cctype>
#include <charconv>
#include <functional>
#include <optional>

#include "http/connection_common.hpp"

namespace tc::http {
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::as_tuple;
using asio::use_awaitable;

namespace {

constexpr std::size_t kOutThreshold = 16 * 1024;   // buffered output before it goes out
constexpr std::chrono::milliseconds kDrainIdleGrace{500};
constexpr std::size_t kDirectWrite = 8 * 1024;     // larger writes skip the buffer
constexpr std::size_t kDrainLimit = 256 * 1024;    // unread body we discard to keep alive
// Input buffer room beyond the header limit. The parser keeps an unfinished chunk-size line
// (extensions included) or trailer in the buffer, so the bound is what stops a client from
// growing it without end.
constexpr std::size_t kReadSlack = 64 * 1024;

template <class Stream>
auto& lowestLayer(Stream& s) {
  return beast::get_lowest_layer(s);
}

bool bodyForbidden(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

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
// line folding. Each lets two parsers disagree on where a field ends.
bool rawHeaderValid(std::string_view b) {
  for (std::size_t i = 0; i < b.size(); ++i) {
    char c = b[i];
    if (c == '\0') return false;
    if (c == '\r' && (i + 1 >= b.size() || b[i + 1] != '\n')) return false;
    if (c == '\n' && i + 1 < b.size() && (b[i + 1] == ' ' || b[i + 1] == '\t')) return false;
  }
  return true;
}

bool tokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Chunk extensions as the grammar has them: *( BWS ";" BWS name [ BWS "=" BWS value ] ), the
// value a token or a closed quoted-string. The parser lets an unclosed quote end at the line
// end, where another parser would read on past it.
bool validChunkExtensions(std::string_view s) {
  std::size_t i = 0;
  auto bws = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  };
  auto token = [&] {
    std::size_t start = i;
    while (i < s.size() && tokenChar(s[i])) ++i;
    return i > start;
  };
  while (true) {
    bws();
    if (i == s.size()) return true;
    if (s[i++] != ';') return false;
    bws();
    if (!token()) return false;
    bws();
    if (i == s.size() || s[i] != '=') continue;
    ++i;
    bws();
    if (i < s.size() && s[i] == '"') {
      for (++i;; ++i) {
        if (i >= s.size()) return false;
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '"') break;
        if (c == '\\') {
          if (++i >= s.size()) return false;
          c = static_cast<unsigned char>(s[i]);
        }
        if (c < 0x20 ? c != '\t' : c == 0x7f) return false;
      }
      ++i;
    } else if (!token()) {
      return false;
    }
  }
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

std::string_view trimSpace(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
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

template <class Stream>
class Http1Connection final : public ResponseWriter,
                              public Flusher,
                              public Hijacker,
                              public FileSender,
                              public BodyReader,
                              public Drainable,
                              public std::enable_shared_from_this<Http1Connection<Stream>> {
 public:
  Http1Connection(std::shared_ptr<Stream> stream, std::string remote, bool tls,
                  const Handler& handler, const ServerOptions& opts)
      : stream_(std::move(stream)),
        remote_(std::move(remote)),
        tls_(tls),
        handler_(handler),
        opts_(opts),
        watchdog_(stream_->get_executor()),
        inBuf_(opts.maxHeaderBytes + kReadSlack) {}

  awaitable<void> run();

  // ResponseWriter
  Headers& header() override { return respHeaders_; }
  void writeHeader(int status) override;
  awaitable<IoResult> write(std::string_view data) override;
  void abort() override {
    aborted_ = true;
    closeTransport();
  }
  Headers& trailers() override { return respTrailers_; }
  Flusher* flusher() override { return this; }
  Hijacker* hijacker() override { return this; }
  FileSender* fileSender() override { return this; }

  // Flusher
  awaitable<error_code> flush() override;
  // Hijacker
  awaitable<TakenConnection> takeOver(error_code& ec) override;
  // FileSender
  awaitable<IoResult> sendFile(int fd, std::uint64_t offset, std::uint64_t count) override;
  // BodyReader
  awaitable<IoResult> read(asio::mutable_buffer buf) override;
  const Headers& trailers() const override { return reqTrailers_; }
  // Drainable: a busy connection closes after its answer, an idle one once it stayed idle for
  // a moment (closing it at once would reset a request already on its way). A tunnel that took
  // the connection over runs until it is cut.
  void drain() override {
    draining_ = true;
    closeAfter_ = true;
    if (!inRequest_ && inBuf_.size() == 0 && !hijacked_)
      watchdog_.set(std::chrono::steady_clock::now() + kDrainIdleGrace);
  }
  void cut() override { closeTransport(); }

  Stream& stream() { return *stream_; }
  void closeTransport() {
    error_code ec;
    lowestLayer(*stream_).shutdown(asio::socket_base::shutdown_both, ec);
    lowestLayer(*stream_).close(ec);
  }

 private:
  using Parser = bhttp::request_parser<bhttp::buffer_body>;

  awaitable<bool> serveOne();
  awaitable<void> reject(int status, std::string_view text);
  bool buildRequest(Parser& p);
  void startHeader(bool final);
  awaitable<error_code> writeOut(std::string_view extra = {});
  awaitable<error_code> finishResponse();
  awaitable<void> sendContinue();
  awaitable<error_code> fill();
  awaitable<bool> drainBody();
  void resetForRequest();

  std::shared_ptr<Stream> stream_;
  std::string remote_;
  bool tls_;
  const Handler& handler_;
  const ServerOptions& opts_;
  Watchdog watchdog_;
  beast::flat_buffer inBuf_;
  std::optional<Parser> parser_;
  // The parser keeps a reference to its chunk-header callback: it lives here.
  std::function<void(std::uint64_t, std::string_view, error_code&)> checkChunkHeader_ =
      [](std::uint64_t, std::string_view ext, error_code& ec) {
        if (!validChunkExtensions(ext)) ec = bhttp::error::bad_chunk_extension;
      };
  Request req_;
  Headers respHeaders_;
  Headers respTrailers_;
  Headers reqTrailers_;
  std::string out_;          // serialised output not yet written
  std::string bodyPending_;  // body written before the header was decided
  int status_ = 0;
  bool headerSent_ = false;
  bool chunked_ = false;
  bool closeAfter_ = false;
  bool draining_ = false;
  bool inRequest_ = false;  // a request head arrived and its answer is not finished
  std::optional<LoopRegistry::Entry<Drainable>> registered_;
  bool aborted_ = false;
  bool hijacked_ = false;
  bool head_ = false;
  bool continuePending_ = false;
  bool bodyDone_ = false;
  std::size_t headerFields_ = 0;  // fields of the head; a chunked body's trailers follow them
  std::int64_t declaredLength_ = -1;  // Content-Length the handler set, once sent
  std::uint64_t bodyWritten_ = 0;
  std::chrono::steady_clock::time_point readDeadline_;
  std::chrono::steady_clock::time_point writeDeadline_;
};

template <class Stream>
void Http1Connection<Stream>::resetForRequest() {
  req_ = Request{};
  respHeaders_.clear();
  respTrailers_.clear();
  reqTrailers_.clear();
  out_.clear();
  bodyPending_.clear();
  status_ = 0;
  headerSent_ = chunked_ = head_ = continuePending_ = bodyDone_ = inRequest_ = false;
  declaredLength_ = -1;
  bodyWritten_ = 0;
}

template <class Stream>
awaitable<void> Http1Connection<Stream>::run() {
  auto self = this->shared_from_this();
  if (opts_.registry) registered_.emplace(opts_.registry->add(*this));
  asio::co_spawn(
      stream_->get_executor(),
      [self]() -> awaitable<void> {
        if (co_await self->watchdog_.expired()) self->closeTransport();
      },
      asio::detached);
  while (co_await serveOne()) {
  }
  if (!hijacked_) {
    watchdog_.stop();
    closeTransport();
  }
}

template <class Stream>
awaitable<void> Http1Connection<Stream>::reject(int status, std::string_view text) {
  watchdog_.set(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  std::string answer = rejection(status, text);
  co_await asio::async_write(*stream_, asio::buffer(answer), as_tuple(use_awaitable));
}

template <class Stream>
bool Http1Connection<Stream>::buildRequest(Parser& p) {
  auto& msg = p.get();
  req_.method = std::string(msg.method_string());
  req_.target = std::string(msg.target());
  req_.versionMajor = msg.version() / 10;
  req_.versionMinor = msg.version() % 10;
  req_.remoteAddr = remote_;
  req_.tls = tls_;
  if constexpr (!std::is_same_v<Stream, asio::ip::tcp::socket>)
    req_.tlsVersion = SSL_get_version(stream_->native_handle());
  req_.body = this;
  int hosts = 0;
  int lengths = 0;
  int te = 0;
  bool onlyChunked = true;
  for (const auto& f : msg) {
    std::string_view name = f.name_string();
    std::string_view value = f.value();
    if (value.find('\0') != std::string_view::npos || value.find('\r') != std::string_view::npos)
      return false;
    if (iequals(name, "Host")) {
      ++hosts;
      req_.host = std::string(value);
      continue;
    }
    if (iequals(name, "Content-Length")) ++lengths;
    if (iequals(name, "Transfer-Encoding")) {
      ++te;
      onlyChunked = onlyChunked && iequals(trimSpace(value), "chunked");
    }
    req_.headers.addRaw(std::string(name), std::string(value));
  }
  // Ambiguous framing is never served: it is how requests get smuggled past a proxy.
  if (te && lengths > 0) return false;
  // Any other coding (even before a final "chunked") would reach the upstream undeclared.
  if (te && (te > 1 || !onlyChunked || !p.chunked())) return false;
  if (te && req_.versionMajor == 1 && req_.versionMinor == 0) return false;
  if (hosts > 1) return false;
  if (hosts == 0 && msg.version() >= 11) return false;
  if (hosts == 1 && !validHostValue(req_.host)) return false;
  if (!parseTarget(req_.target, req_.method, req_)) return false;
  if (p.chunked()) {
    req_.contentLength = -1;
  } else if (auto len = p.content_length()) {
    req_.contentLength = static_cast<std::int64_t>(*len);
  } else {
    req_.contentLength = 0;
  }
  head_ = req_.method == "HEAD";
  continuePending_ = iequals(req_.headers.get("Expect"), "100-continue") && msg.version() >= 11;
  bodyDone_ = p.is_done();
  headerFields_ = static_cast<std::size_t>(std::distance(msg.begin(), msg.end()));
  // keep_alive() reads only the first Connection field; any "close" among them counts.
  closeAfter_ = draining_ || !msg.keep_alive() || req_.headers.hasToken("Connection", "close");
  return true;
}

template <class Stream>
awaitable<bool> Http1Connection<Stream>::serveOne() {
  resetForRequest();
  auto start = std::chrono::steady_clock::now();
  readDeadline_ = start + opts_.readTimeout;
  if (opts_.readTimeout.count() > 0) watchdog_.set(readDeadline_);
  else watchdog_.disable();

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
        co_return false;
      }
      break;
    }
    scanned = have.size();
    if (have.size() > opts_.maxHeaderBytes) {
      co_await reject(431, "Request Header Fields Too Large");
      co_return false;
    }
    if (co_await fill()) co_return false;
  }
  parser_.emplace();
  parser_->on_chunk_header(checkChunkHeader_);
  parser_->header_limit(static_cast<std::uint32_t>(opts_.maxHeaderBytes));
  parser_->body_limit(boost::none);
  auto [ec, n] = co_await bhttp::async_read_header(*stream_, inBuf_, *parser_,
                                                   as_tuple(use_awaitable));
  if (ec) {
    if (ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
        ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
        ec == asio::ssl::error::stream_truncated || ec == asio::error::bad_descriptor)
      co_return false;
    if (ec == bhttp::error::header_limit)
      co_await reject(431, "Request Header Fields Too Large");
    else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category())
      co_await reject(400, "Bad Request");
    co_return false;
  }
  inRequest_ = true;
  if (draining_) watchdog_.set(readDeadline_);  // the idle grace ends: this request may finish
  if (!buildRequest(*parser_)) {
    co_await reject(400, "Bad Request");
    co_return false;
  }
  writeDeadline_ = std::chrono::steady_clock::now() + opts_.writeTimeout;
  if (opts_.writeTimeout.count() == 0) writeDeadline_ = std::chrono::steady_clock::time_point::max();
  if (bodyDone_) watchdog_.set(writeDeadline_);

  co_await invokeHandler(handler_, *this, req_, headerSent_);
  if (hijacked_) co_return false;
  if (aborted_) co_return false;
  watchdog_.set(writeDeadline_);
  if (auto wec = co_await finishResponse(); wec) co_return false;
  if (closeAfter_) co_return false;
  if (!bodyDone_ && !co_await drainBody()) co_return false;
  co_return true;
}

template <class Stream>
awaitable<bool> Http1Connection<Stream>::drainBody() {
  std::array<char, 16 * 1024> scratch;
  std::size_t total = 0;
  while (!bodyDone_) {
    auto r = co_await read(asio::buffer(scratch));
    total += r.bytes;
    if (r.ec == asio::error::eof) break;
    if (r.ec || total > kDrainLimit) co_return false;
  }
  co_return true;
}

template <class Stream>
awaitable<void> Http1Connection<Stream>::sendContinue() {
  continuePending_ = false;
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  co_await asio::async_write(*stream_, asio::buffer(kContinue), as_tuple(use_awaitable));
}

template <class Stream>
awaitable<IoResult> Http1Connection<Stream>::read(asio::mutable_buffer buf) {
  if (bodyDone_ || !parser_) co_return IoResult{0, asio::error::eof};
  if (hijacked_) co_return IoResult{0, asio::error::operation_aborted};
  if (continuePending_) co_await sendContinue();
  if (buf.size() == 0) co_return IoResult{};
  auto& p = *parser_;
  p.get().body().data = buf.data();
  p.get().body().size = buf.size();
  while (true) {
    if (std::chrono::steady_clock::now() >= readDeadline_ && opts_.readTimeout.count() > 0)
      co_return IoResult{0, asio::error::timed_out};
    error_code ec = bhttp::error::need_more;
    std::size_t used = 0;
    if (inBuf_.size() > 0) {
      ec = {};
      used = p.put(inBuf_.data(), ec);
      inBuf_.consume(used);
    }
    std::size_t got = buf.size() - p.get().body().size;
    if (ec == bhttp::error::need_buffer) ec = {};
    if (p.is_done()) {
      bodyDone_ = true;
      std::size_t i = 0;
      for (const auto& f : p.get())
        if (i++ >= headerFields_) reqTrailers_.addRaw(std::string(f.name_string()), std::string(f.value()));
      watchdog_.set(writeDeadline_);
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
template <class Stream>
awaitable<error_code> Http1Connection<Stream>::fill() {
  std::size_t room = std::min<std::size_t>(inBuf_.max_size() - inBuf_.size(), 16 * 1024);
  if (room == 0) co_return bhttp::error::buffer_overflow;
  auto [ec, n] = co_await stream_->async_read_some(inBuf_.prepare(room), as_tuple(use_awaitable));
  inBuf_.commit(n);
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)
    co_return asio::error::connection_reset;
  co_return ec;
}

template <class Stream>
void Http1Connection<Stream>::writeHeader(int status) {
  if (headerSent_ || (status_ >= 200)) return;
  if (status < 100 || status > 999) status = 500;
  if (status >= 100 && status < 200 && status != 101) {
    // Informational answers go out with the next output, ahead of the final answer.
    appendStatusLine(out_, status);
    for (const auto& [k, v] : respHeaders_) out_.append(k).append(": ").append(v).append("\r\n");
    out_.append("\r\n");
    return;
  }
  status_ = status;
}

// Serialises the status line and fields. final: the whole body is in out_'s tail already.
template <class Stream>
void Http1Connection<Stream>::startHeader(bool final) {
  if (status_ == 0) status_ = 200;
  headerSent_ = true;
  std::string head;
  head.reserve(256);
  appendStatusLine(head, status_);
  bool hasLength = false;
  if (const std::string* cl = respHeaders_.find("Content-Length")) {
    std::int64_t v = -1;
    auto r = std::from_chars(cl->data(), cl->data() + cl->size(), v);
    if (r.ec == std::errc() && r.ptr == cl->data() + cl->size() && v >= 0) {
      declaredLength_ = v;
      hasLength = true;
    } else {
      respHeaders_.remove("Content-Length");
    }
  }
  respHeaders_.remove("Transfer-Encoding");
  if (hasLength && !head_ && !bodyForbidden(status_)) {
    // The declared length is what the client will read: never send more, and a body that
    // ended short leaves the connection unusable.
    const auto declared = static_cast<std::uint64_t>(declaredLength_);
    if (bodyPending_.size() > declared) bodyPending_.resize(static_cast<std::size_t>(declared));
    bodyWritten_ = std::min(bodyWritten_, declared);
    if (final && bodyWritten_ < declared) closeAfter_ = true;
  }
  if (closeAfter_) respHeaders_.set("Connection", "close");
  else if (respHeaders_.hasToken("Connection", "close")) closeAfter_ = true;
  if (!respHeaders_.has("Date")) head.append("Date: ").append(httpDate()).append("\r\n");
  for (const auto& [k, v] : respHeaders_) head.append(k).append(": ").append(v).append("\r\n");
  if (!bodyForbidden(status_) && !hasLength) {
    if (final && respTrailers_.empty() && !(head_ && bodyWritten_ == 0)) {
      head.append("Content-Length: ").append(std::to_string(bodyWritten_)).append("\r\n");
      declaredLength_ = static_cast<std::int64_t>(bodyWritten_);
    } else if (req_.versionMinor >= 1 && !head_) {
      chunked_ = true;
      head.append("Transfer-Encoding: chunked\r\n");
    } else if (!head_) {
      closeAfter_ = true;  // HTTP/1.0 without length: the end of the body is the close
      head.append("Connection: close\r\n");
    }
  }
  head.append("\r\n");
  // out_ may already hold informational answers; the body bytes buffered so far follow.
  std::string body = std::move(bodyPending_);
  out_.append(head);
  if (!body.empty()) {
    if (chunked_) {
      appendHex(out_, body.size());
      out_.append("\r\n").append(body).append("\r\n");
    } else {
      out_.append(body);
    }
  }
}


template <class Stream>
awaitable<error_code> Http1Connection<Stream>::writeOut(std::string_view extra) {
  std::array<asio::const_buffer, 3> bufs{asio::buffer(out_), asio::buffer(extra),
                                         asio::buffer(chunked_ && !extra.empty() ? "\r\n" : "", 
                                                      chunked_ && !extra.empty() ? 2 : 0)};
  if (out_.empty() && extra.empty()) co_return error_code{};
  auto [ec, n] = co_await asio::async_write(*stream_, bufs, as_tuple(use_awaitable));
  out_.clear();
  if (ec) {
    aborted_ = true;
    closeTransport();
  }
  co_return ec;
}

template <class Stream>
awaitable<IoResult> Http1Connection<Stream>::write(std::string_view data) {
  if (aborted_ || hijacked_) co_return IoResult{0, asio::error::broken_pipe};
  if (status_ == 0) status_ = 200;
  if (bodyForbidden(status_)) co_return IoResult{0, asio::error::operation_not_supported};
  if (head_) {
    bodyWritten_ += data.size();
    co_return IoResult{data.size(), {}};
  }
  if (!headerSent_) {
    bodyWritten_ += data.size();
    bodyPending_.append(data);
    if (bodyPending_.size() >= kOutThreshold) {
      startHeader(false);
      if (auto ec = co_await writeOut(); ec) co_return IoResult{0, ec};
    }
    co_return IoResult{data.size(), {}};
  }
  error_code lengthError;
  if (declaredLength_ >= 0) {
    auto room = static_cast<std::uint64_t>(declaredLength_) - std::min<std::uint64_t>(
                    bodyWritten_, static_cast<std::uint64_t>(declaredLength_));
    if (data.size() > room) {
      data = data.substr(0, room);
      lengthError = asio::error::message_size;
    }
  }
  bodyWritten_ += data.size();
  if (data.empty()) co_return IoResult{0, lengthError};
  if (chunked_) {
    appendHex(out_, data.size());
    out_.append("\r\n");
  }
  if (data.size() >= kDirectWrite) {
    if (auto ec = co_await writeOut(data); ec) co_return IoResult{0, ec};
    co_return IoResult{data.size(), lengthError};
  }
  out_.append(data);
  if (chunked_) out_.append("\r\n");
  if (out_.size() >= kOutThreshold) {
    if (auto ec = co_await writeOut(); ec) co_return IoResult{0, ec};
  }
  co_return IoResult{data.size(), lengthError};
}

template <class Stream>
awaitable<error_code> Http1Connection<Stream>::flush() {
  if (aborted_ || hijacked_) co_return asio::error::broken_pipe;
  if (!headerSent_) startHeader(false);
  co_return co_await writeOut();
}

template <class Stream>
awaitable<error_code> Http1Connection<Stream>::finishResponse() {
  // A buffered answer may still turn out chunked (trailers): it needs its last chunk too.
  if (!headerSent_) startHeader(true);
  if (chunked_) {
    out_.append("0\r\n");
    for (const auto& [k, v] : respTrailers_) out_.append(k).append(": ").append(v).append("\r\n");
    out_.append("\r\n");
  } else if (declaredLength_ >= 0 && !head_ && !bodyForbidden(status_) &&
             bodyWritten_ < static_cast<std::uint64_t>(declaredLength_)) {
    closeAfter_ = true;  // the client waits for bytes that will never come
  }
  co_return co_await writeOut();
}

template <class Stream>
awaitable<TakenConnection> Http1Connection<Stream>::takeOver(error_code& ec) {
  TakenConnection taken;
  if (headerSent_ || aborted_ || hijacked_) {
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
  watchdog_.stop();
  auto data = inBuf_.data();
  taken.buffered.assign(static_cast<const char*>(data.data()), data.size());
  inBuf_.consume(inBuf_.size());

  class Taken final : public ByteStream {
   public:
    explicit Taken(std::shared_ptr<Http1Connection> c) : c_(std::move(c)) {}
    ~Taken() override { c_->closeTransport(); }
    awaitable<IoResult> readSome(asio::mutable_buffer buf) override {
      auto [ec, n] = co_await c_->stream().async_read_some(buf, as_tuple(use_awaitable));
      co_return IoResult{n, ec};
    }
    awaitable<IoResult> write(asio::const_buffer buf) override {
      auto [ec, n] = co_await asio::async_write(c_->stream(), buf, as_tuple(use_awaitable));
      co_return IoResult{n, ec};
    }
    void close() override { c_->closeTransport(); }

   private:
    std::shared_ptr<Http1Connection> c_;
  };
  taken.stream = std::make_unique<Taken>(this->shared_from_this());
  co_return taken;
}

template <class Stream>
awaitable<IoResult> Http1Connection<Stream>::sendFile(int fd, std::uint64_t offset,
                                                      std::uint64_t count) {
  constexpr bool plain = std::is_same_v<Stream, asio::ip::tcp::socket>;
  if (aborted_ || hijacked_) co_return IoResult{0, asio::error::broken_pipe};
  if (!headerSent_) startHeader(false);
  if (!plain || chunked_ || head_) {
    // TLS (or chunked) needs the bytes in user space: large reads, no whole-file copy.
    std::string chunk;
    std::uint64_t sent = 0;
    while (sent < count) {
      chunk.resize(static_cast<std::size_t>(std::min<std::uint64_t>(count - sent, 256 * 1024)));
      ssize_t n = ::pread(fd, chunk.data(), chunk.size(), static_cast<off_t>(offset + sent));
      if (n <= 0) co_return IoResult{sent, n == 0 ? asio::error::eof : error_code(errno, boost::system::system_category())};
      auto r = co_await write(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
      sent += r.bytes;
      if (r.ec) co_return IoResult{sent, r.ec};
    }
    co_return IoResult{sent, {}};
  } else {
    auto& sock = lowestLayer(*stream_);
    error_code ec;
    sock.native_non_blocking(true, ec);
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
        bodyWritten_ += static_cast<std::uint64_t>(n);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        auto [wec] = co_await sock.async_wait(asio::socket_base::wait_write, as_tuple(use_awaitable));
        if (wec) {
          aborted_ = true;
          co_return IoResult{sent, wec};
        }
        continue;
      }
      aborted_ = true;
      closeTransport();
      co_return IoResult{sent, n == 0 ? error_code(asio::error::eof)
                                      : error_code(errno, boost::system::system_category())};
    }
    co_return IoResult{sent, {}};
  }
}

}  // namespace

template <class Stream>
awaitable<void> serveHttp1(std::shared_ptr<Stream> stream, std::string remoteAddr, bool tls,
                           const Handler& handler, const ServerOptions& opts) {
  auto conn = std::make_shared<Http1Connection<Stream>>(std::move(stream), std::move(remoteAddr),
                                                        tls, handler, opts);
  co_await conn->run();
}

template awaitable<void> serveHttp1(std::shared_ptr<asio::ip::tcp::socket>, std::string, bool,
                                    const Handler&, const ServerOptions&);
template awaitable<void> serveHttp1(std::shared_ptr<asio::ssl::stream<asio::ip::tcp::socket>>,
                                    std::string, bool, const Handler&, const ServerOptions&);

}  // namespace tc::http
