#include "http/http2_codec.hpp"

#include <nghttp2/nghttp2.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <charconv>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "http/connection_common.hpp"
#include "http/h2_session_image.hpp"
#include "http/h2_session_memory.hpp"
#include "http/multiplexed_stream.hpp"
#include "util/block_cache.hpp"
#include "util/byte_buffer.hpp"
#include "util/free_room.hpp"
#include "util/heap_trim.hpp"
#include "util/loop_service.hpp"
#include "util/os_file.hpp"
#include "util/text.hpp"

namespace tc::http {
using asio::as_tuple;
using asio::use_awaitable;

namespace {

constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
// The write loop sends its frames in writes of about this much.
constexpr std::size_t kWriteChunk = 64 * 1024;
// The read loop takes up to this much from TLS at a time.
constexpr std::size_t kReadChunk = 16 * 1024;
// Finished streams' rooms a busy session keeps for its next streams: as many as a client
// that keeps this many streams open needs, so that none starts with empty field lists to
// grow. A session only keeps rooms its streams already used at once, and gives them all back
// at the idle trim.
constexpr std::size_t kKeptRooms = 32;
// A session without streams this long gives back nghttp2's idle pages and its TLS buffers,
// and rests, until the client sends again. Each trim costs a few madvise calls, and
// page faults when the next frame is made, so a session between quick requests keeps them.
constexpr std::chrono::milliseconds kIdleTrim{100};
// At the trim a session also asks the client to empty its header table, and lets go of
// nghttp2's state once it has (see Session::letGo). It waits this long for the client's
// acknowledgements, buffers kept, so that they find it reading: a session woken from its rest
// makes its buffers anew.
constexpr std::chrono::milliseconds kAckWait{1000};
constexpr std::uint32_t kMaxStreams = 128;
constexpr std::int32_t kStreamWindow = 1 << 20;
constexpr std::int32_t kConnectionWindow = 16 << 20;
// PING, SETTINGS and PRIORITY frames cost an answer or bookkeeping and carry no request. A
// client may send bursts of them; a flood (even one whose acknowledgements the kernel still
// buffers) ends the connection.
constexpr double kControlBurst = 1000;
constexpr double kControlPerSecond = 100;

// Token bucket for the frames above, one per connection.
class ControlBudget {
 public:
  bool take() {
    auto now = std::chrono::steady_clock::now();
    tokens_ = std::min(kControlBurst,
                       tokens_ + std::chrono::duration<double>(now - last_).count() * kControlPerSecond);
    last_ = now;
    if (tokens_ < 1) return false;
    tokens_ -= 1;
    return true;
  }

 private:
  double tokens_ = kControlBurst;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

class Session;

// An answer's fields as nghttp2 takes them. Names are lowered side by side into one buffer
// sized up front (nghttp2_nv points into it, so it never moves); the usual head fits without a
// heap block.
class FieldList {
 public:
  FieldList(const Headers& fields, std::size_t extra) {
    std::size_t names = 0;
    for (const auto& [k, v] : fields) names += k.size();
    names_.reserve(names);
    nv_.reserve(fields.size() + extra);
  }
  void push(std::string_view n, std::string_view v) {
    nv_.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(n.data())),
                             reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())),
                             n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
  }
  // A field of the Headers given at construction, its name lowered. The room was reserved for
  // every name: the buffer never moves under the entries that point into it.
  void pushLowered(std::string_view n, std::string_view v) {
    const std::size_t at = names_.size();
    names_.resize(at + n.size(), boost::container::default_init);
    std::transform(n.begin(), n.end(), names_.data() + at, asciiLower);
    push(std::string_view(names_.data() + at, n.size()), v);
  }
  const nghttp2_nv* data() const { return nv_.data(); }
  std::size_t size() const { return nv_.size(); }

 private:
  boost::container::small_vector<char, 512> names_;
  boost::container::small_vector<nghttp2_nv, 24> nv_;
};

// The stream identifiers a client has opened, as runs of consecutive odd numbers. A HEADERS
// frame for an identifier below the highest one that was never opened is a connection error;
// nghttp2 only ignores it. Bounded: past kMaxRuns the oldest gap is forgotten (taken as
// opened), which can only let an error pass, never invent one.
class OpenedStreams {
 public:
  // Records a new identifier; false when it is lower than the highest and was never opened.
  bool open(std::int32_t id) {
    if (runs_.empty() || id > runs_.back().second) {
      if (!runs_.empty() && id == runs_.back().second + 2) {
        runs_.back().second = id;
      } else {
        runs_.emplace_back(id, id);
        if (runs_.size() > kMaxRuns) {
          runs_[1].first = runs_[0].first;
          runs_.erase(runs_.begin());
        }
      }
      return true;
    }
    auto it = std::upper_bound(runs_.begin(), runs_.end(), id,
                               [](std::int32_t v, const auto& run) { return v < run.first; });
    return it != runs_.begin() && id <= std::prev(it)->second;
  }

 private:
  static constexpr std::size_t kMaxRuns = 256;
  std::vector<std::pair<std::int32_t, std::int32_t>> runs_;
};

// One HTTP/2 stream's side of the codec: its output for nghttp2's data provider, and the
// protocol-neutral stream the handler sees.
class H2Stream final : public MultiplexedStream, public FileSender {
 public:
  // The session outlives its streams: it holds them, and a running handler holds both.
  H2Stream(Session& session, std::int32_t id, const asio::any_io_executor& ex, DeadlineWheel& wheel)
      : MultiplexedStream(ex, wheel), session_(session), id_(id) {}

  // StreamCodec
  void sendInformational(int, const Headers&) override {}  // not relayed on HTTP/2
  error_code sendHead(const AnswerHead& head) override;
  awaitable<error_code> sendBody(std::string_view data) override;
  bool endNow(const Headers& trailers, bool complete, error_code& ec) override;
  void resetStream() override { reset(NGHTTP2_INTERNAL_ERROR); }
  const Headers& requestTrailers() const override { return reqTrailers_; }
  // A HEAD answer sends no body: its file goes the generic way, which counts it.
  FileSender* fileSender() override { return stream.isHead() ? nullptr : this; }

  // FileSender: the file's bytes are read straight into the frames as they leave, with no
  // buffer of the stream's own between the file and TLS.
  awaitable<IoResult> sendFile(int fd, std::uint64_t offset, std::uint64_t count) override;

  // Called from nghttp2 callbacks.
  ssize_t readOut(std::size_t length, std::uint32_t* flags);
  // Moves n bytes of the queue (a DATA frame's payload) to the end of `to`; false when the
  // lent file could not give them (it shrank or failed), `to` then holds a part of them.
  bool takeOut(ByteBuffer& to, std::size_t n);
  void addTrailer(std::string_view name, std::string_view value) { reqTrailers_.add(name, value); }

 private:
  // MultiplexedStream
  bool gone() const override;
  void giveCredit(std::size_t n) override;
  void wake() override;
  void cancelOutput() override;
  void resume() override;

  void reset(std::uint32_t code);
  void resumeData();

  Session& session_;
  std::int32_t id_;
  Headers reqTrailers_;
  std::string out_;  // answer bytes sent with the head, from outOff_
  std::size_t outOff_ = 0;
  std::string_view lent_;  // a writer's bytes, taken in place while sendBody waits
  // A stretch of an open file, read into the frames while sendFile waits.
  struct LentFile {
    int fd = -1;
    std::uint64_t offset = 0;
    std::uint64_t left = 0;
    bool failed = false;
  };
  LentFile file_;
  bool outEnded_ = false;
  bool dataDeferred_ = false;
};

class Session : public Drainable, public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<TlsStream> stream, std::string remote, const Handler& handler,
          const ServerOptions& opts, std::shared_ptr<void> hold)
      : hold_(std::move(hold)),
        stream_(std::move(stream)),
        remote_(std::move(remote)),
        handler_(handler),
        opts_(opts),
        memory_(stream_->pageBlocks()),
        wheel_(loopService<DeadlineWheel>(stream_->get_executor())),
        writeSignal_(stream_->get_executor()),
        idle_(wheel_, [this] { onIdle(); }),
        trim_(wheel_, [this] { trimIdle(); }) {}
  ~Session() {
    if (session_) nghttp2_session_del(session_);
  }

  void start();
  // Starts the write loop again if the session rested without one.
  void wake() {
    if (writing_) writeSignal_.notify();
    else startWriter();
  }
  // Outside nghttp2's own calls only. With the write loop parked, what nghttp2 has to send
  // leaves now where the socket takes it; the loop is woken only for what is left. An answer
  // then costs no wake of the loop (a timer wait and a trip through the event loop).
  void sendNow();
  // Drainable: GOAWAY names the last stream taken; the session ends once those are answered.
  void drain() override {
    if (closing_) return;
    if (!takeUp()) return close();
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                          nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                          nullptr, 0);
    wake();
  }
  void cut() override { close(); }
  nghttp2_session* native() { return session_; }
  bool closing() const { return closing_; }

 private:
  bool setup();
  awaitable<void> readLoop(std::shared_ptr<Session> self);
  awaitable<void> writeLoop(std::shared_ptr<Session> self);
  void startWriter();
  void rest();
  bool collect();
  void close() {
    closing_ = true;
    idle_.disarm();
    trim_.disarm();
    error_code ec;
    stream_->lowest_layer().close(ec);
    writeSignal_.notify();
    for (auto& [id, s] : streams_) s->onClose();
  }
  void startHandler(const std::shared_ptr<H2Stream>& s);
  // Starts the handlers of the requests a read brought in, once all of its frames are through
  // nghttp2: a stream the same read resets (a rapid-reset flood) then costs no handler and no
  // upstream connection. `failed`: the read broke the session, nothing starts.
  void startHandlers(bool failed);
  // Once the stream is finished, its room goes to the next stream of the session.
  void keepRoom(H2Stream& s) {
    if (!s.finished() || closing_ || roomsKept_ == kKeptRooms) return;
    if (roomsKept_ == rooms_.size()) rooms_.emplace_back();
    s.stream.giveRoom(rooms_[roomsKept_++]);
  }
  void updateIdle();
  void trimIdle();
  bool askForEmptyTable();
  bool letGo();
  bool takeUp();
  bool dropOutput();
  // No stream for the idle time-out: GOAWAY, then a moment for it to leave, then close.
  void onIdle() {
    if (goingAway_) {
      close();
      return;
    }
    if (!takeUp()) return close();
    goingAway_ = true;
    nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
    wake();
    idle_.arm(std::chrono::milliseconds(200));
  }

  static int onBeginFrame(nghttp2_session*, const nghttp2_frame_hd*, void*);
  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame*, void*);
  static int onHeader(nghttp2_session*, const nghttp2_frame*, const std::uint8_t*, std::size_t,
                      const std::uint8_t*, std::size_t, std::uint8_t, void*);
  static int onFrameRecv(nghttp2_session*, const nghttp2_frame*, void*);
  static int onDataChunk(nghttp2_session*, std::uint8_t, std::int32_t, const std::uint8_t*,
                         std::size_t, void*);
  static int onStreamClose(nghttp2_session*, std::int32_t, std::uint32_t, void*);
  static int onSendData(nghttp2_session*, nghttp2_frame*, const std::uint8_t* frameHead,
                        std::size_t length, nghttp2_data_source* source, void*);

  std::shared_ptr<void> hold_;  // what the caller needs kept until the session ends
  std::shared_ptr<TlsStream> stream_;
  std::string remote_;
  const Handler& handler_;
  const ServerOptions& opts_;
  SessionMemory memory_;  // before session_: nghttp2 allocates through it until deleted
  nghttp2_session* session_ = nullptr;  // null while let go of (then image_ holds its state)
  SessionImage image_;
  FrameEdge edge_;  // where the client's bytes stand: a session is let go of between frames
  // A stream and its node come and go with each request: from the loop's block cache.
  using StreamEntry = std::pair<const std::int32_t, std::shared_ptr<H2Stream>>;
  std::unordered_map<std::int32_t, std::shared_ptr<H2Stream>, std::hash<std::int32_t>,
                     std::equal_to<>, blocks::Allocator<StreamEntry>>
      streams_;
  ByteBuffer out_;  // frames for the next write
  PageBlocks::Block in_;  // the read loop's buffer, while the session is busy
  // Finished streams' rooms, until the idle trim: [0, roomsKept_) hold one, the slots above
  // are empty and stay for the next streams that finish.
  std::vector<Stream::Room> rooms_;
  std::vector<std::shared_ptr<H2Stream>> toStart_;  // requests the current read completed
  std::size_t roomsKept_ = 0;
  DeadlineWheel& wheel_;  // looked up once: every stream has a deadline
  Signal writeSignal_;
  bool writing_ = false;       // the write loop runs
  bool writerParked_ = false;  // the write loop waits for a wake, no write outstanding
  bool keepOut_ = false;       // out_ holds frames sendNow could not hand to TLS
  bool flushPending_ = false;  // TLS holds records sendNow could not send
  bool inNghttp2_ = false;     // within mem_recv or mem_send: nghttp2 may not be entered again
  struct InNghttp2 {
    explicit InNghttp2(Session& s) : s_(s), was_(std::exchange(s.inNghttp2_, true)) {}
    ~InNghttp2() { s_.inNghttp2_ = was_; }
    InNghttp2(const InNghttp2&) = delete;
    InNghttp2& operator=(const InNghttp2&) = delete;
    Session& s_;
    bool was_;
  };
  Deadline idle_;
  Deadline trim_;  // a session without streams gives back its TLS record buffers
  ControlBudget controlBudget_;
  OpenedStreams opened_;
  std::uint32_t handlers_ = 0;  // running ones: they may call nghttp2 after their stream closed
  std::uint32_t settingsSent_ = 0;
  std::uint32_t settingsAcked_ = 0;
  // The client was asked to empty its header table in this idle spell (once a spell: a client
  // that does not cannot make the session ask again and again).
  bool askedForEmptyTable_ = false;
  bool restoring_ = false;  // takeUp's own frames pass through the callbacks: ignored
  bool peerLeft_ = false;   // the client sent GOAWAY
  bool closing_ = false;
  bool goingAway_ = false;
  bool trimmed_ = false;  // the pending read was cancelled by trimIdle
  // Idle after a trim: no coroutine runs, one readiness wait holds the session, and the write
  // loop runs only while a wake gives it something to send.
  bool resting_ = false;
  std::optional<LoopRegistry::Entry<Drainable>> registered_;

  friend class H2Stream;
};

// ---- H2Stream ----

bool H2Stream::gone() const { return closed_ || session_.closing(); }

void H2Stream::resume() {
  resumeData();
  session_.wake();
}

void H2Stream::resumeData() {
  if (dataDeferred_) {
    dataDeferred_ = false;
    nghttp2_session_resume_data(session_.native(), id_);
  }
}

error_code H2Stream::sendHead(const AnswerHead& h) {
  if (gone()) return asio::error::broken_pipe;
  FieldList nv(h.fields, 2);
  char statusText[4];
  std::to_chars(statusText, statusText + 3, h.status);
  nv.push(":status", std::string_view(statusText, 3));
  if (!h.fields.has("Date")) nv.push("date", httpDate());
  for (const auto& [k, v] : h.fields) {
    if (!connectionSpecific(k)) nv.pushLowered(k, v);
  }
  out_.append(h.body);
  if (h.final) outEnded_ = true;
  if (h.final && (h.bodyless || h.head)) {
    nghttp2_submit_response(session_.native(), id_, nv.data(), nv.size(), nullptr);
  } else {
    nghttp2_data_provider provider{};
    provider.source.ptr = this;
    provider.read_callback = [](nghttp2_session*, std::int32_t, std::uint8_t*,
                                std::size_t length, std::uint32_t* flags,
                                nghttp2_data_source* src, void*) -> ssize_t {
      return static_cast<H2Stream*>(src->ptr)->readOut(length, flags);
    };
    nghttp2_submit_response(session_.native(), id_, nv.data(), nv.size(), &provider);
  }
  if (!h.final) session_.wake();  // a final head is followed at once by the end, which sends
  return error_code{};
}

// The frame's bytes stay in the queue: the session's send-data callback moves them straight
// into its output (takeOut), one copy fewer than nghttp2's own frame buffer.
ssize_t H2Stream::readOut(std::size_t length, std::uint32_t* flags) {
  const std::uint64_t avail = out_.size() - outOff_ + lent_.size() + file_.left;
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(length, avail));
  if (n > 0) *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
  if (n == avail && outEnded_) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    const Headers& trailers = stream.trailers();
    if (!trailers.empty()) {
      *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
      FieldList nv(trailers, 0);
      for (const auto& [k, v] : trailers) nv.pushLowered(k, v);
      nghttp2_submit_trailer(session_.native(), id_, nv.data(), nv.size());
    }
    return static_cast<ssize_t>(n);
  }
  if (n == 0) {
    dataDeferred_ = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  return static_cast<ssize_t>(n);
}

bool H2Stream::takeOut(ByteBuffer& to, std::size_t n) {
  const std::size_t queued = std::min(n, out_.size() - outOff_);
  to.append(std::string_view(out_).substr(outOff_, queued));
  outOff_ += queued;
  if (outOff_ == out_.size()) {
    std::string().swap(out_);
    outOff_ = 0;
  }
  n -= queued;
  const std::size_t lent = std::min(n, lent_.size());
  to.append(lent_.substr(0, lent));
  lent_.remove_prefix(lent);
  n -= lent;
  if (n > 0) {
    const ssize_t got = readAt(file_.fd, to.extend(n), n, file_.offset);
    if (got != static_cast<ssize_t>(n)) {
      file_.failed = true;
      drainSignal_.notify();
      return false;
    }
    file_.offset += n;
    file_.left -= n;
  }
  if (lent_.empty() && file_.left == 0) drainSignal_.notify();
  return true;
}

// The bytes are not copied into a queue: the write loop takes them from the caller's buffer
// while this waits, so a peer that keeps its window shut holds nothing of the body here.
awaitable<error_code> H2Stream::sendBody(std::string_view data) {
  if (gone()) co_return asio::error::broken_pipe;
  lent_ = data;
  resume();
  while (!lent_.empty() && !gone()) co_await drainSignal_.wait();
  const bool taken = lent_.empty();
  lent_ = {};  // the caller's buffer is theirs again, whatever happened
  co_return taken && !gone() ? error_code{} : error_code(asio::error::broken_pipe);
}

awaitable<IoResult> H2Stream::sendFile(int fd, std::uint64_t offset, std::uint64_t count) {
  if (auto ec = stream.sendHeadNow(); ec) co_return IoResult{0, ec};
  if (gone()) co_return IoResult{0, asio::error::broken_pipe};
  file_ = {fd, offset, count, false};
  resume();
  while (file_.left > 0 && !file_.failed && !gone()) co_await drainSignal_.wait();
  const LentFile lent = std::exchange(file_, {});  // the descriptor is the caller's again
  const std::uint64_t sent = lent.offset - offset;
  stream.countBody(sent);
  if (sent == count && !gone()) co_return IoResult{sent, {}};
  // A failed read has had nghttp2 reset the stream; else the stream went or was cancelled.
  co_return IoResult{sent, lent.failed ? error_code(asio::error::eof) : asio::error::broken_pipe};
}

bool H2Stream::endNow(const Headers&, bool, error_code& ec) {
  if (gone()) {
    ec = asio::error::broken_pipe;
    return true;
  }
  outEnded_ = true;  // the provider sends the trailers when the queue runs dry
  resumeData();
  session_.sendNow();  // the handler's end runs outside nghttp2's calls
  return true;
}

void H2Stream::reset(std::uint32_t code) {
  if (closed_) return;
  nghttp2_submit_rst_stream(session_.native(), NGHTTP2_FLAG_NONE, id_, code);
  session_.wake();
}

void H2Stream::cancelOutput() {
  reset(NGHTTP2_CANCEL);
  std::string().swap(out_);
  outOff_ = 0;
  lent_ = {};
  file_.left = 0;
}

void H2Stream::giveCredit(std::size_t n) { nghttp2_session_consume(session_.native(), id_, n); }

void H2Stream::wake() { session_.wake(); }

// ---- Session ----

int Session::onBeginFrame(nghttp2_session* session, const nghttp2_frame_hd* hd, void* user) {
  auto* self = static_cast<Session*>(user);
  if (self->restoring_) return 0;
  if (hd->type != NGHTTP2_HEADERS || hd->stream_id <= 0 || hd->stream_id % 2 == 0) return 0;
  if (self->opened_.open(hd->stream_id)) return 0;
  nghttp2_session_terminate_session(session, NGHTTP2_PROTOCOL_ERROR);
  return NGHTTP2_ERR_CALLBACK_FAILURE;
}

int Session::onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<Session*>(user);
  if (self->restoring_ || frame->hd.type != NGHTTP2_HEADERS ||
      frame->headers.cat != NGHTTP2_HCAT_REQUEST)
    return 0;
  auto s = std::allocate_shared<H2Stream>(blocks::Allocator<H2Stream>{}, *self,
                                         frame->hd.stream_id, self->stream_->get_executor(),
                                         self->wheel_);
  if (self->roomsKept_ > 0) s->stream.useRoom(self->rooms_[--self->roomsKept_]);
  Request& req = s->stream.req;
  req.remoteAddr = self->remote_;
  req.tls = true;
  req.tlsVersion = self->stream_->tlsVersion();
  req.versionMajor = 2;
  req.versionMinor = 0;
  req.headers.reserve(16);  // a browser's usual request, without regrowing the list
  // From HEADERS to END_STREAM: the whole request within the read time-out.
  s->stream.deadline().arm(self->opts_.readTimeout);
  self->streams_.emplace(frame->hd.stream_id, std::move(s));
  self->updateIdle();
  return 0;
}

int Session::onHeader(nghttp2_session* session, const nghttp2_frame* frame,
                      const std::uint8_t* name, std::size_t namelen, const std::uint8_t* value,
                      std::size_t valuelen, std::uint8_t, void* user) {
  auto* self = static_cast<Session*>(user);
  auto it = self->streams_.find(frame->hd.stream_id);
  if (it == self->streams_.end()) return 0;
  H2Stream& s = *it->second;
  Request& req = s.stream.req;
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  s.headerBytes += namelen + valuelen + 32;
  if (s.headerBytes > kMaxHeaderBytes) {
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id,
                              NGHTTP2_REFUSED_STREAM);
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  if (s.handlerStarted) {  // trailer fields of the request
    s.addTrailer(n, v);
    return 0;
  }
  if (n == ":method") req.method = std::string(v);
  else if (n == ":path") req.target = std::string(v);
  else if (n == ":authority") req.host = std::string(v);
  else if (n == ":scheme" || n == ":protocol") {
  } else if (n == "host") {
    if (req.host.empty()) req.host = std::string(v);
  } else {
    req.headers.add(n, v);
  }
  return 0;
}

int Session::onFrameRecv(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<Session*>(user);
  if (self->restoring_) return 0;
  auto type = frame->hd.type;
  if (type == NGHTTP2_SETTINGS && (frame->hd.flags & NGHTTP2_FLAG_ACK)) ++self->settingsAcked_;
  if (type == NGHTTP2_GOAWAY) self->peerLeft_ = true;
  bool control = type == NGHTTP2_PRIORITY ||
                 ((type == NGHTTP2_PING || type == NGHTTP2_SETTINGS) && !(frame->hd.flags & NGHTTP2_FLAG_ACK));
  if (control && !self->controlBudget_.take()) {
    nghttp2_session_terminate_session(session, NGHTTP2_ENHANCE_YOUR_CALM);
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  auto it = self->streams_.find(frame->hd.stream_id);
  if (it == self->streams_.end()) return 0;
  auto& s = it->second;
  bool endStream = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
  if (frame->hd.type == NGHTTP2_HEADERS && !s->handlerStarted) {
    Request& r = s->stream.req;
    if (!validHostValue(r.host) || !parseTarget(r.target, r.method, r)) {
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id,
                                NGHTTP2_PROTOCOL_ERROR);
      return 0;
    }
    r.contentLength = declaredLength(r.headers, endStream ? 0 : -1);
    if (endStream) s->onEndStream(self->opts_.writeTimeout);
    s->handlerStarted = true;  // later HEADERS are trailers; a reset cancels it
    self->toStart_.push_back(s);
  } else if (endStream) {
    s->onEndStream(self->opts_.writeTimeout);
  }
  return 0;
}

int Session::onDataChunk(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                         std::size_t len, void* user) {
  auto* self = static_cast<Session*>(user);
  auto it = self->streams_.find(id);
  if (it == self->streams_.end()) {
    nghttp2_session_consume_connection(self->session_, len);
    return 0;
  }
  it->second->onData(data, len);
  return 0;
}

int Session::onStreamClose(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
  auto* self = static_cast<Session*>(user);
  auto it = self->streams_.find(id);
  if (it == self->streams_.end()) return 0;
  auto s = std::move(it->second);
  self->streams_.erase(it);
  s->onClose();
  self->keepRoom(*s);
  self->updateIdle();
  return 0;
}

// A DATA frame whose payload readOut left in the stream's queue: head and payload go straight
// into the output (no padding is ever chosen). nghttp2 would go on through every stream's
// frames in one call; a full output pauses it until the write loop comes back.
int Session::onSendData(nghttp2_session*, nghttp2_frame*, const std::uint8_t* frameHead,
                        std::size_t length, nghttp2_data_source* source, void* user) {
  auto* self = static_cast<Session*>(user);
  const std::size_t frameStart = self->out_.size();
  self->out_.append(std::string_view(reinterpret_cast<const char*>(frameHead), 9));
  if (!static_cast<H2Stream*>(source->ptr)->takeOut(self->out_, length)) {
    // Not a byte of the frame leaves; nghttp2 resets the stream instead.
    self->out_.truncate(frameStart);
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  return self->out_.size() < kWriteChunk ? 0 : NGHTTP2_ERR_PAUSE;
}

void Session::updateIdle() {
  if (goingAway_) return;
  if (streams_.empty()) {
    idle_.arm(opts_.readTimeout);
    trim_.arm(kIdleTrim);
  } else {
    idle_.disarm();
    trim_.disarm();
    askedForEmptyTable_ = false;
  }
}

// No stream for a moment: nghttp2's state goes (or the client is first asked to empty its
// header table), the output room and nghttp2's idle pages go back, and the pending read is
// cancelled so that the read loop gives back its buffer and TLS's, and the session rests
// holding none. Not while a write is in flight: the cancel would end it.
void Session::trimIdle() {
  if (closing_ || !out_.empty()) return;
  if (session_ && !letGo() && !askedForEmptyTable_ && askForEmptyTable()) {
    askedForEmptyTable_ = true;
    trim_.arm(kAckWait);  // the acknowledgements bring the trim forward (readLoop)
    return;
  }
  if (resting_ || trimmed_) return;
  freeRoom(out_);
  freeRoom(rooms_);
  freeRoom(toStart_);
  roomsKept_ = 0;
  if (session_ && !nghttp2_session_want_write(session_)) memory_.release();
  trimmed_ = true;
  error_code ignored;
  stream_->lowest_layer().cancel(ignored);
}

// The client's header table can only be emptied by the client. A table size of 0 in SETTINGS
// makes it evict every entry, and one of the usual size straight after gives the table back;
// its next header block starts with both updates (RFC 7541, 4.2). Once both settings are
// acknowledged with no header block in between, the table is empty on both sides.
bool Session::askForEmptyTable() {
  if (settingsAcked_ != settingsSent_ ||
      nghttp2_session_get_hd_inflate_dynamic_table_size(session_) == 0)
    return false;
  static constexpr nghttp2_settings_entry kNone{NGHTTP2_SETTINGS_HEADER_TABLE_SIZE, 0};
  static constexpr nghttp2_settings_entry kUsual{NGHTTP2_SETTINGS_HEADER_TABLE_SIZE,
                                                 NGHTTP2_DEFAULT_HEADER_TABLE_SIZE};
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, &kNone, 1);
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, &kUsual, 1);
  settingsSent_ += 2;
  wake();
  return true;
}

// With no stream, nothing to send or half read, every setting acknowledged and the client's
// header table empty, nghttp2's session is a few numbers (SessionImage) and our own encoder's
// table: that one may go too, as a new encoder is always understood by the client's decoder
// (it only adds newer entries, and evicting the older ones first keeps its own). The session
// is deleted, and takeUp brings a new one when the client sends again.
bool Session::letGo() {
  if (goingAway_ || peerLeft_ || handlers_ > 0 || !streams_.empty() || inNghttp2_ ||
      !out_.empty() || keepOut_ || flushPending_ || settingsAcked_ != settingsSent_ ||
      !edge_.atEdge() || nghttp2_session_want_write(session_) ||
      nghttp2_session_get_hd_inflate_dynamic_table_size(session_) != 0 || !image_.take(session_))
    return false;
  nghttp2_session_del(session_);
  session_ = nullptr;
  decltype(streams_)().swap(streams_);  // and the map's buckets
  loopService<HeapTrim>(stream_->get_executor()).released(memory_.setupBytes());
  return true;
}

// A new nghttp2 session where the one let go of stood (if it was); what it answers to the
// image's frames was said before and is dropped. False when no session could be made.
bool Session::takeUp() {
  if (session_) return true;
  if (!setup()) return false;
  const InNghttp2 inside(*this);
  restoring_ = true;
  const bool ok = dropOutput() && image_.restore(session_) && dropOutput();
  restoring_ = false;
  settingsAcked_ = settingsSent_;
  return ok;
}

// All that nghttp2 has to send, to nowhere.
bool Session::dropOutput() {
  const std::uint8_t* data = nullptr;
  ssize_t n = 0;
  while ((n = nghttp2_session_mem_send(session_, &data)) > 0) {
  }
  return n == 0;
}

void Session::startHandlers(bool failed) {
  for (auto& s : toStart_) {
    if (failed || s->stream.cancelled()) {
      s->handlerDone();
      keepRoom(*s);
    } else {
      startHandler(s);
    }
  }
  toStart_.clear();
}

void Session::startHandler(const std::shared_ptr<H2Stream>& s) {
  ++handlers_;
  auto self = shared_from_this();
  asio::co_spawn(
      stream_->get_executor(),
      [self, s]() -> awaitable<void> {
        co_await s->stream.serve(self->handler_);
        s->handlerDone();
        self->keepRoom(*s);
        --self->handlers_;
      },
      asio::detached);
}

bool Session::setup() {
  nghttp2_session_callbacks* cbs = nullptr;
  if (nghttp2_session_callbacks_new(&cbs) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_frame_callback(cbs, &Session::onBeginFrame);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &Session::onBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &Session::onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Session::onFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Session::onDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Session::onStreamClose);
  nghttp2_session_callbacks_set_send_data_callback(cbs, &Session::onSendData);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_option_set_max_settings(opt, 64);
  nghttp2_option_set_max_outbound_ack(opt, 1000);
  nghttp2_option_set_max_send_header_block_length(opt, kMaxHeaderBytes);
  // Flood limits: resets (rapid reset), header continuation frames, control-frame acks.
  nghttp2_option_set_stream_reset_rate_limit(opt, 1000, 33);
  nghttp2_option_set_max_continuations(opt, 8);
  int rv = 0;
  {
    SessionMemory::Placing placing(memory_);
    rv = nghttp2_session_server_new3(&session_, cbs, this, opt, memory_.mem());
  }
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) return false;
  // Without the dependency tree of RFC 7540 priorities, nghttp2 neither reorders it per
  // stream nor keeps closed streams around for it; answers are scheduled by RFC 9218 urgency.
  std::array<nghttp2_settings_entry, 4> settings{{
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kStreamWindow)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(kMaxHeaderBytes)},
      {NGHTTP2_SETTINGS_NO_RFC7540_PRIORITIES, 1},
  }};
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
  ++settingsSent_;
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
  return true;
}

// nghttp2's output into out_, up to a write's worth; false when nghttp2 failed.
bool Session::collect() {
  if (!session_) return true;  // let go of: nothing to send
  const InNghttp2 inside(*this);
  while (out_.size() < kWriteChunk) {
    const std::uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) return false;
    if (n == 0) break;
    out_.append(std::string_view(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n)));
  }
  return true;
}

void Session::sendNow() {
  if (!writerParked_ || closing_ || keepOut_ || flushPending_ || inNghttp2_) return wake();
  out_.clear();
  if (!collect()) return close();
  std::size_t off = 0;
  bool pending = false;
  while (off < out_.size() && !pending) {
    error_code ec;
    off += stream_->writeNow(asio::buffer(out_.data(), out_.size()) + off, ec, pending);
    if (ec) return close();
  }
  out_.consume(off);
  keepOut_ = !out_.empty();
  flushPending_ = pending;
  if (keepOut_ || flushPending_ || nghttp2_session_want_write(session_) ||
      !nghttp2_session_want_read(session_))
    wake();
}

void Session::startWriter() {
  if (closing_) return;
  writing_ = true;
  asio::co_spawn(stream_->get_executor(), writeLoop(shared_from_this()), asio::detached);
}

awaitable<void> Session::writeLoop([[maybe_unused]] std::shared_ptr<Session> self) {
  while (!closing_) {
    if (!std::exchange(keepOut_, false)) out_.clear();
    if (!collect()) {
      close();
      break;
    }
    if (!out_.empty() || std::exchange(flushPending_, false)) {
      auto [ec, n] = out_.empty()  // then only what TLS still holds goes
                         ? co_await stream_->async_write_some(asio::const_buffer(), as_tuple(use_awaitable))
                         : co_await asio::async_write(*stream_, asio::buffer(out_.data(), out_.size()), wholeWrite,
                                                      as_tuple(use_awaitable));
      if (ec) {
        close();
        break;
      }
      continue;
    }
    if (session_ && !nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
      close();
      break;
    }
    if (resting_) break;  // all sent: the next wake starts the loop again
    writerParked_ = true;
    co_await writeSignal_.wait();
    writerParked_ = false;
  }
  writing_ = false;
}

// The read loop has ended on an idle trim: the session waits for the socket with no coroutine
// (their frames are most of what an idle session would hold) and starts again on readiness.
void Session::rest() {
  resting_ = true;
  if (writerParked_) writeSignal_.notify();  // it ends, having nothing to send
  stream_->lowest_layer().async_wait(
      asio::socket_base::wait_read, [self = shared_from_this()](const error_code& ec) {
        self->resting_ = false;
        if (self->closing_) return;
        if (ec) return self->close();
        asio::co_spawn(self->stream_->get_executor(), self->readLoop(self), asio::detached);
        if (!self->writing_) self->startWriter();
      });
}

void Session::start() {
  if (!setup()) return;
  if (opts_.registry) registered_.emplace(opts_.registry->add(*this));
  updateIdle();
  startWriter();
  asio::co_spawn(stream_->get_executor(), readLoop(shared_from_this()), asio::detached);
}

awaitable<void> Session::readLoop([[maybe_unused]] std::shared_ptr<Session> self) {
  while (!closing_) {
    if (!in_) in_ = stream_->pageBlocks().take(kReadChunk);
    auto [ec, n] =
        co_await stream_->async_read_some(asio::buffer(in_.get(), kReadChunk), as_tuple(use_awaitable));
    if (std::exchange(trimmed_, false) && ec == asio::error::operation_aborted && !closing_) {
      // Idle: TLS's buffers are free to go now that no read waits on them.
      in_.reset();
      stream_->releaseBuffers();
      rest();
      co_return;
    }
    if (ec) break;
    if (!takeUp()) break;
    edge_.feed(in_.bytes(), n);
    ssize_t rv = 0;
    {
      // Handlers start inside too, and may even finish (co_spawn runs the first step at
      // once): what they send leaves with the write loop's next pass, together.
      const InNghttp2 inside(*this);
      rv = nghttp2_session_mem_recv(session_, in_.bytes(), n);
      startHandlers(rv < 0);
    }
    if (rv < 0) break;
    // Frames that opened no stream (a PING or WINDOW_UPDATE, the first read after a rest, bytes
    // that came in as the trim cancelled the read) leave the session idle: the trim comes round
    // again, or it would hold its buffers and nghttp2's state until its next stream.
    if (!goingAway_ && streams_.empty() && !trim_.armed()) trim_.arm(kIdleTrim);
    // The client has acknowledged the table's emptying: the trim need not wait.
    if (askedForEmptyTable_ && streams_.empty() && settingsAcked_ == settingsSent_)
      trim_.arm(std::chrono::milliseconds(1));
    // A request's frames usually leave nothing to answer yet: its handler wakes the writer.
    if (nghttp2_session_want_write(session_)) wake();
    if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) break;
  }
  // Let queued frames (GOAWAY for a protocol error) go out before closing.
  wake();
  asio::steady_timer t(stream_->get_executor(), std::chrono::milliseconds(50));
  co_await t.async_wait(as_tuple(use_awaitable));
  close();
  streams_.clear();
}

}  // namespace

void startHttp2(std::shared_ptr<TlsStream> stream, std::string remoteAddr, const Handler& handler,
                const ServerOptions& opts, std::shared_ptr<void> hold) {
  auto session = std::make_shared<Session>(std::move(stream), std::move(remoteAddr), handler, opts,
                                           std::move(hold));
  session->start();
}

}  // namespace tc::http
