/*
 * Feeds nghttp3's callbacks for one QUIC connection into per-request streams and hands their
 * answers back as chunks nghttp3 reads. A request is assembled by the header callbacks, checked
 * when the headers end, then served by a coroutine that holds both stream and session. Answer
 * bytes wait in the stream's queue: readOut() lends them out and acked() frees them, which also
 * paces sendBody(). The streams share the session's transport pointer, and once detach() clears
 * it, writes fail. start() has to come first, since it creates the nghttp3 connection.
 */
#include "quic/http3_codec.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <deque>
#include <vector>

#include "http/multiplexed_stream.hpp"
#include "util/text.hpp"

namespace tc::quic {
using http::Headers;

namespace {

// A stream holds at most this much output that is unsent or unacknowledged (plus one piece):
// QUIC keeps sent bytes until the peer acknowledges them, so the bound covers both.
constexpr std::size_t kHighWater = 256 * 1024;
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;

std::string_view view(nghttp3_rcbuf* buf) {
  nghttp3_vec v = nghttp3_rcbuf_get_buf(buf);
  return {reinterpret_cast<const char*>(v.base), v.len};
}

// Field lines for nghttp3; the names are lowered copies the list keeps alive.
class FieldList {
 public:
  // The two spare entries leave room for fields added without a stored name, such as :status and
  // date. Short strings keep their characters inside the object, so growing names_ would leave nv_
  // pointing at freed memory: addFields() must not get more than n fields.
  explicit FieldList(std::size_t n) {
    names_.reserve(n);
    nv_.reserve(n + 2);
  }
  // Stores pointers only, so name and value must live until the list is submitted; without the
  // no-copy flags nghttp3 then makes its own copies.
  void add(std::string_view n, std::string_view v) {
    nv_.push_back(nghttp3_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(n.data())),
                             reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())),
                             n.size(), v.size(), NGHTTP3_NV_FLAG_NONE});
  }
  void addFields(const Headers& fields) {
    for (const auto& [k, v] : fields) {
      if (http::connectionSpecific(k)) continue;
      names_.push_back(asciiLowered(k));
      add(names_.back(), v);
    }
  }
  const nghttp3_nv* data() const { return nv_.data(); }
  std::size_t size() const { return nv_.size(); }

 private:
  std::vector<std::string> names_;  // reserved up front: no reallocation moves them
  std::vector<nghttp3_nv> nv_;
};

}  // namespace

// One request stream: its request body as it arrives, its answer's bytes until the peer
// acknowledges them, and the protocol-neutral stream the handler sees.
class H3Stream final : public http::MultiplexedStream {
 public:
  H3Stream(Http3Session& session, std::int64_t id, const asio::any_io_executor& ex)
      : MultiplexedStream(ex, session.wheel_), session_(session), id_(id) {}

  // StreamCodec
  void sendInformational(int, const Headers&) override {}  // not relayed, as on HTTP/2
  error_code sendHead(const http::AnswerHead& head) override;
  awaitable<error_code> sendBody(std::string_view data) override;
  bool endNow(const Headers& trailers, bool complete, error_code& ec) override;
  void resetStream() override { reset(NGHTTP3_H3_INTERNAL_ERROR); }
  const Headers& requestTrailers() const override { return reqTrailers_; }

  // From nghttp3.
  nghttp3_ssize readOut(nghttp3_vec* vec, std::size_t veccnt, std::uint32_t* flags);
  void acked(std::uint64_t n);
  void addTrailer(std::string_view name, std::string_view value) {
    reqTrailers_.add(name, value);
  }

  bool refused = false;  // reset before its handler started

  void reset(std::uint64_t code);

 private:
  // MultiplexedStream
  bool gone() const override { return closed_ || resetSent_ || session_.detached(); }
  void giveCredit(std::size_t n) override;
  void wake() override;
  void cancelOutput() override { reset(NGHTTP3_H3_REQUEST_CANCELLED); }
  void resume() override;

  std::size_t unacked() const { return queued_; }

  Http3Session& session_;
  std::int64_t id_;
  Headers reqTrailers_;
  bool resetSent_ = false;
  // Output chunks: nghttp3 and ngtcp2 point into them until the bytes are acknowledged, so a
  // chunk never moves and is dropped only once acknowledged in full.
  std::deque<std::string> out_;
  std::size_t ackedFront_ = 0;  // acknowledged bytes of out_.front()
  // Also the index in out_ of the next chunk to hand out, so acked() lowers it when it drops a
  // front chunk.
  std::size_t given_ = 0;       // chunks handed to nghttp3
  std::size_t queued_ = 0;      // bytes in out_ not yet acknowledged
  bool outEnded_ = false;
  bool trailersSent_ = false;
  // Set when readOut() had nothing to give: nghttp3 then leaves the stream alone until resume()
  // unblocks it.
  bool deferred_ = false;
};

// ---- H3Stream ----

void H3Stream::resume() {
  if (deferred_ && !gone()) {
    deferred_ = false;
    nghttp3_conn_resume_stream(session_.native(), id_);
  }
  session_.wake();
}

error_code H3Stream::sendHead(const http::AnswerHead& h) {
  if (gone()) return asio::error::broken_pipe;
  FieldList nv(h.fields.size() + 1);
  // Exactly three characters are written and viewed, with no terminator, so the status must have
  // three digits, as 404 does.
  char statusText[4];
  std::to_chars(statusText, statusText + 3, h.status);
  nv.add(":status", std::string_view(statusText, 3));
  std::string date;
  if (!h.fields.has("Date")) {
    date = http::httpDate();
    nv.add("date", date);
  }
  nv.addFields(h.fields);
  if (!h.body.empty()) {
    out_.emplace_back(h.body);
    queued_ += h.body.size();
  }
  if (h.final) outEnded_ = true;
  int rv;
  // Without a reader nghttp3 ends the stream with the header block. A final answer with an empty
  // body may still get one, and readOut() then reports the end with no data.
  if (h.final && (h.bodyless || h.head)) {
    rv = nghttp3_conn_submit_response(session_.native(), id_, nv.data(), nv.size(), nullptr);
  } else {
    // The stream is looked up by id on every read, because a plain function pointer cannot capture
    // it. An unknown id is a callback failure, which is fatal to the connection.
    nghttp3_data_reader reader{[](nghttp3_conn*, std::int64_t id, nghttp3_vec* vec,
                                  std::size_t veccnt, std::uint32_t* flags, void* user,
                                  void*) -> nghttp3_ssize {
      auto* session = static_cast<Http3Session*>(user);
      H3Stream* s = session->find(id);
      if (!s) return NGHTTP3_ERR_CALLBACK_FAILURE;
      return s->readOut(vec, veccnt, flags);
    }};
    rv = nghttp3_conn_submit_response(session_.native(), id_, nv.data(), nv.size(), &reader);
  }
  if (rv != 0) return asio::error::broken_pipe;
  session_.wake();
  return error_code{};
}

// Lends pointers into out_ without copying, each chunk once. With three chunks queued, given_ at 1
// and room for eight, it fills two entries and moves given_ to 3. If veccnt runs out first, the
// next call goes on from given_.
nghttp3_ssize H3Stream::readOut(nghttp3_vec* vec, std::size_t veccnt, std::uint32_t* flags) {
  std::size_t n = 0;
  while (n < veccnt && given_ < out_.size()) {
    std::string& chunk = out_[given_++];
    vec[n++] = nghttp3_vec{reinterpret_cast<std::uint8_t*>(chunk.data()), chunk.size()};
  }
  if (given_ == out_.size() && outEnded_) {
    *flags |= NGHTTP3_DATA_FLAG_EOF;
    // Trailers are still to come, so the end of the data must not end the stream.
    if (trailersSent_) *flags |= NGHTTP3_DATA_FLAG_NO_END_STREAM;
    return static_cast<nghttp3_ssize>(n);
  }
  if (n == 0) {
    deferred_ = true;
    return NGHTTP3_ERR_WOULDBLOCK;
  }
  return static_cast<nghttp3_ssize>(n);
}

// Frees what the peer has confirmed, front to back. With chunks of 100 and 50 bytes, n = 120 takes
// queued_ from 150 to 30, drops the first chunk and leaves ackedFront_ at 20. Popping the front of
// a deque does not move its other elements, so pointers lent for later chunks stay good.
void H3Stream::acked(std::uint64_t n) {
  queued_ -= std::min<std::uint64_t>(n, queued_);
  while (n > 0 && !out_.empty()) {
    const std::size_t rest = out_.front().size() - ackedFront_;
    if (n < rest) {
      ackedFront_ += static_cast<std::size_t>(n);
      break;
    }
    n -= rest;
    out_.pop_front();
    ackedFront_ = 0;
    if (given_ > 0) --given_;
  }
  if (unacked() < kHighWater) drainSignal_.notify();
}

// A large write goes out in pieces, each waiting until the stream's unacknowledged output is
// below its bound, so a peer that stops acknowledging holds at most kHighWater plus a piece.
awaitable<error_code> H3Stream::sendBody(std::string_view data) {
  // The view is read again after each wait, so the caller's bytes must stay put until this
  // coroutine finishes.
  while (!data.empty()) {
    if (gone()) co_return asio::error::broken_pipe;
    // At most 64 KiB a piece. From an empty queue and with no acknowledgements, the fourth piece
    // reaches 256 KiB and the write waits there.
    const std::size_t piece = std::min(data.size(), kHighWater / 4);
    out_.emplace_back(data.substr(0, piece));
    queued_ += piece;
    data.remove_prefix(piece);
    resume();
    while (unacked() >= kHighWater && !gone()) co_await drainSignal_.wait();
  }
  co_return gone() ? error_code(asio::error::broken_pipe) : error_code{};
}

// Ends the answer without waiting, so every path returns true. ec is set only when the stream is
// already gone; an incomplete body resets the stream and leaves ec alone.
bool H3Stream::endNow(const Headers& trailers, bool complete, error_code& ec) {
  if (gone()) {
    ec = asio::error::broken_pipe;
    return true;
  }
  if (!complete) {
    // The body stopped short of its declared length: the client must not take it as whole.
    reset(NGHTTP3_H3_INTERNAL_ERROR);
    return true;
  }
  outEnded_ = true;
  if (!trailers.empty()) {
    FieldList nv(trailers.size());
    nv.addFields(trailers);
    // trailersSent_ must be set before readOut() reports the end of the data, or nghttp3 would end
    // the stream ahead of the trailers. If the submit fails, the answer ends without them.
    if (nghttp3_conn_submit_trailers(session_.native(), id_, nv.data(), nv.size()) == 0)
      trailersSent_ = true;
  }
  resume();
  return true;
}

// Takes effect once, so the first code wins and later calls do nothing.
void H3Stream::reset(std::uint64_t code) {
  if (closed_ || resetSent_ || session_.detached()) return;
  resetSent_ = true;
  session_.transport()->resetStream(id_, code);
  session_.wake();
}

// The request did not arrive in time, or its answer could not leave in time (a peer that
// stops acknowledging): the stream is reset and the handler stops. Its buffers go when QUIC
// closes the stream; ngtcp2 may still point into them until then.
void H3Stream::giveCredit(std::size_t n) {
  if (!session_.detached()) session_.transport()->consumed(id_, n);
}

void H3Stream::wake() { session_.wake(); }

// ---- Http3Session ----

Http3Session::Http3Session(QuicTransport& transport, asio::any_io_executor ex, std::string remote,
                           http::Handler handler, const http::ServerOptions& opts)
    : transport_(&transport),
      ex_(std::move(ex)),
      wheel_(loopService<DeadlineWheel>(ex_)),
      remote_(std::move(remote)),
      handler_(std::move(handler)),
      opts_(opts) {}

Http3Session::~Http3Session() = default;

bool Http3Session::start(const std::array<std::int64_t, 3>& uni, std::uint64_t maxStreams) {
  nghttp3_callbacks cbs{};
  cbs.acked_stream_data = &Http3Session::onAcked;
  cbs.stream_close = &Http3Session::onStreamClose;
  cbs.recv_data = &Http3Session::onData;
  cbs.deferred_consume = &Http3Session::onDeferredConsume;
  cbs.begin_headers = &Http3Session::onBeginHeaders;
  cbs.recv_header = &Http3Session::onHeader;
  cbs.end_headers = &Http3Session::onEndHeaders;
  cbs.recv_trailer = &Http3Session::onTrailer;
  cbs.end_stream = &Http3Session::onEndStream;
  cbs.stop_sending = &Http3Session::onStopSending;
  cbs.reset_stream = &Http3Session::onResetStream;
  nghttp3_settings settings;
  nghttp3_settings_default(&settings);
  settings.max_field_section_size = kMaxHeaderBytes;
  settings.qpack_max_dtable_capacity = 4096;
  settings.qpack_blocked_streams = 100;
  // Extended CONNECT stays off: WebSocket over HTTP/3 is refused, as over HTTP/2.
  settings.enable_connect_protocol = 0;
  nghttp3_conn* raw = nullptr;
  if (nghttp3_conn_server_new(&raw, &cbs, &settings, nullptr, this) != 0) return false;
  conn_.reset(raw);
  nghttp3_conn_set_max_client_streams_bidi(raw, maxStreams);
  return nghttp3_conn_bind_control_stream(raw, uni[0]) == 0 &&
         nghttp3_conn_bind_qpack_streams(raw, uni[1], uni[2]) == 0;
}

void Http3Session::detach() {
  // Cleared first, so whatever onClose() sets off finds the session detached and leaves the
  // transport alone. The map is moved to a local one so the loop does not run over streams_ while
  // it can change.
  transport_ = nullptr;
  auto streams = std::move(streams_);
  for (auto& [id, s] : streams) s->onClose();
}

void Http3Session::shutdown() {
  if (conn_ && transport_) {
    // The notice warns the client that a shutdown is coming; the second call settles which
    // requests are still taken. conn_ is null until start() has run.
    nghttp3_conn_submit_shutdown_notice(conn_.get());
    nghttp3_conn_shutdown(conn_.get());
    wake();
  }
}

H3Stream* Http3Session::find(std::int64_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

void Http3Session::streamGone(std::int64_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  // Held here and taken out of the map before onClose() runs, so a lookup from there no longer
  // finds it. A second close for the same id returns above.
  auto s = std::move(it->second);
  streams_.erase(it);
  s->onClose();
  if (streams_.empty() && transport_) transport_->idle();
}

void Http3Session::startHandler(const std::shared_ptr<H3Stream>& s) {
  s->handlerStarted = true;
  // The coroutine owns both the stream and the session: the stream refers to its session by plain
  // reference, and the handler may outlast the map entry and the connection.
  asio::co_spawn(
      ex_,
      [self = shared_from_this(), s]() -> awaitable<void> {
        co_await s->stream.serve(self->handler_);
        s->handlerDone();
      },
      asio::detached);
}

int Http3Session::onAcked(nghttp3_conn*, std::int64_t id, std::uint64_t n, void* user, void*) {
  // A callback for a stream already removed is ignored. The session's callbacks return 0 even
  // then, as a nonzero value makes nghttp3 fail the whole connection.
  if (H3Stream* s = static_cast<Http3Session*>(user)->find(id)) s->acked(n);
  return 0;
}

int Http3Session::onStreamClose(nghttp3_conn*, std::int64_t id, std::uint64_t, void* user,
                                void*) {
  static_cast<Http3Session*>(user)->streamGone(id);
  return 0;
}

int Http3Session::onData(nghttp3_conn*, std::int64_t id, const std::uint8_t* data,
                         std::size_t len, void* user, void*) {
  auto* self = static_cast<Http3Session*>(user);
  if (H3Stream* s = self->find(id)) s->onData(data, len);
  else if (self->transport_) self->transport_->consumed(id, len);
  return 0;
}

int Http3Session::onDeferredConsume(nghttp3_conn*, std::int64_t id, std::size_t n, void* user,
                                    void*) {
  // These are bytes nghttp3 held while the stream waited for QPACK entries and has now consumed
  // itself, so no handler will account for them.
  auto* self = static_cast<Http3Session*>(user);
  if (self->transport_) self->transport_->consumed(id, n);
  return 0;
}

int Http3Session::onBeginHeaders(nghttp3_conn*, std::int64_t id, void* user, void*) {
  auto* self = static_cast<Http3Session*>(user);
  auto s = std::make_shared<H3Stream>(*self, id, self->ex_);
  http::Request& req = s->stream.req;
  req.remoteAddr = self->remote_;
  req.tls = true;
  req.tlsVersion = "TLSv1.3";
  req.versionMajor = 3;
  req.versionMinor = 0;
  req.headers.reserve(16);
  // From the first HEADERS to the end of the request: the whole request within the read limit.
  s->stream.deadline().arm(self->opts_.readTimeout);
  self->streams_.emplace(id, std::move(s));
  return 0;
}

int Http3Session::onHeader(nghttp3_conn*, std::int64_t id, std::int32_t, nghttp3_rcbuf* name,
                           nghttp3_rcbuf* value, std::uint8_t, void* user, void*) {
  auto* self = static_cast<Http3Session*>(user);
  H3Stream* s = self->find(id);
  if (!s || s->refused) return 0;
  http::Request& req = s->stream.req;
  std::string_view n = view(name);
  std::string_view v = view(value);
  // HTTP/3 counts a field as name plus value plus 32 bytes, so :method with GET adds 42. The
  // overhead also bounds the number of tiny fields.
  s->headerBytes += n.size() + v.size() + 32;
  if (s->headerBytes > kMaxHeaderBytes) {
    s->refused = true;
    s->reset(NGHTTP3_H3_EXCESSIVE_LOAD);
    return 0;
  }
  if (n == ":method") req.method = std::string(v);
  else if (n == ":path") req.target = std::string(v);
  else if (n == ":authority") req.host = std::string(v);
  else if (n == ":scheme") {
  } else if (n == ":protocol") {
    s->refused = true;  // extended CONNECT (WebSocket) is not offered
  } else if (n == "host") {
    // Pseudo-header fields come before the others, so a non-empty :authority wins over Host. Host
    // is not kept among the headers.
    if (req.host.empty()) req.host = std::string(v);
  } else {
    req.headers.add(n, v);
  }
  return 0;
}

int Http3Session::onEndHeaders(nghttp3_conn*, std::int64_t id, int fin, void* user, void*) {
  auto* self = static_cast<Http3Session*>(user);
  auto it = self->streams_.find(id);
  if (it == self->streams_.end()) return 0;
  auto s = it->second;
  http::Request& r = s->stream.req;
  if (s->refused || !http::validHostValue(r.host) || !http::parseTarget(r.target, r.method, r)) {
    s->refused = true;
    // Does nothing if onHeader() has already reset the stream, so the earlier code stands.
    s->reset(NGHTTP3_H3_MESSAGE_ERROR);
    return 0;
  }
  r.contentLength = http::declaredLength(r.headers, fin ? 0 : -1);
  if (fin) s->onEndStream(self->opts_.writeTimeout);
  self->startHandler(s);
  return 0;
}

int Http3Session::onTrailer(nghttp3_conn*, std::int64_t id, std::int32_t, nghttp3_rcbuf* name,
                            nghttp3_rcbuf* value, std::uint8_t, void* user, void*) {
  H3Stream* s = static_cast<Http3Session*>(user)->find(id);
  if (!s) return 0;
  // Trailers add to the count the headers began: 60 KiB of headers leave 4 KiB for them.
  s->headerBytes += view(name).size() + view(value).size() + 32;
  if (s->headerBytes > kMaxHeaderBytes) {
    s->reset(NGHTTP3_H3_EXCESSIVE_LOAD);
    return 0;
  }
  s->addTrailer(view(name), view(value));
  return 0;
}

int Http3Session::onEndStream(nghttp3_conn*, std::int64_t id, void* user, void*) {
  auto* self = static_cast<Http3Session*>(user);
  if (H3Stream* s = self->find(id)) s->onEndStream(self->opts_.writeTimeout);
  return 0;
}

int Http3Session::onStopSending(nghttp3_conn*, std::int64_t id, std::uint64_t code, void* user,
                                void*) {
  auto* self = static_cast<Http3Session*>(user);
  // nghttp3 wants no more input on this stream, so its read side is shut; onResetStream() does the
  // same for output.
  if (self->transport_) self->transport_->shutdownStreamRead(id, code);
  return 0;
}

int Http3Session::onResetStream(nghttp3_conn*, std::int64_t id, std::uint64_t code, void* user,
                                void*) {
  auto* self = static_cast<Http3Session*>(user);
  if (self->transport_) self->transport_->shutdownStreamWrite(id, code);
  return 0;
}

}  // namespace tc::quic
