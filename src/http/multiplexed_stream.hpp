#pragma once
// Pieces a multiplexed codec (one connection, many streams) needs for each stream: the request
// body as frames bring it, waiting for the handler to read it, and the field rules for
// answers that carry no connection-level fields.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/async.hpp"
#include "http/connection_common.hpp"
#include "http/headers.hpp"
#include "http/stream.hpp"

namespace tc::http {

// Fields that describe one HTTP/1.1 connection and never travel on a multiplexed stream.
bool connectionSpecific(std::string_view name);

// The request's Content-Length, or `otherwise` when it has none or an invalid one.
std::int64_t declaredLength(const Headers& fields, std::int64_t otherwise);

// A request body as it arrives, for the handler to read. Everything runs on one loop.
class BodyQueue {
 public:
  explicit BodyQueue(const asio::any_io_executor& ex) : signal_(ex) {}

  void push(const std::uint8_t* data, std::size_t len) {
    buf_.append(reinterpret_cast<const char*>(data), len);
    signal_.notify();
  }
  void end() {
    ended_ = true;
    signal_.notify();
  }
  // Wakes a waiting reader: the stream went away.
  void wake() { signal_.notify(); }
  // Drops what was never read; returns how many bytes that was.
  std::size_t drop();
  std::size_t unread() const { return buf_.size() - off_; }

  // What has arrived, up to buf's size; eof once the body ended and was read; `gone()` true
  // while nothing is there: connection_reset.
  template <class Gone>
  awaitable<IoResult> read(asio::mutable_buffer buf, Gone gone) {
    while (unread() == 0) {
      if (ended_) co_return IoResult{0, asio::error::eof};
      if (gone()) co_return IoResult{0, asio::error::connection_reset};
      co_await signal_.wait();
    }
    co_return IoResult{take(buf), {}};
  }

 private:
  std::size_t take(asio::mutable_buffer buf);

  std::string buf_;
  std::size_t off_ = 0;
  bool ended_ = false;
  Signal signal_;
};

// The stream lifecycle HTTP/2 and HTTP/3 share: the request body as frames bring it, the
// deadline over the request and then over the answer, and what a close or a reset does to a
// handler still running. The protocol supplies the hooks below.
class MultiplexedStream : public StreamCodec {
 public:
  MultiplexedStream(const asio::any_io_executor& ex, DeadlineWheel& wheel)
      : stream(*this, wheel, [this] { onDeadline(); }), body_(ex), drainSignal_(ex) {}

  awaitable<IoResult> readBody(asio::mutable_buffer buf) final;
  // Lets output that waited go on; broken_pipe once the stream is gone.
  awaitable<error_code> flushOut() final;

  // Request body bytes; once the handler ended (or the stream is going) they are only credited.
  void onData(const std::uint8_t* data, std::size_t len);
  // The request is in: the answer's time starts.
  void onEndStream(std::chrono::milliseconds writeTimeout);
  // The stream closed: a running handler is cancelled and every waiter wakes.
  void onClose();
  // The handler ended: body bytes it never read still hold flow-control credit.
  void handlerDone();
  // Closed, and no handler is running or will run: nothing uses the stream's request any more.
  bool finished() const { return closed_ && (!handlerStarted || handlerDone_); }

  Stream stream;
  std::size_t headerBytes = 0;
  bool handlerStarted = false;

 protected:
  // The stream closed, was reset, or its connection is going.
  virtual bool gone() const = 0;
  // Gives n bytes of flow-control credit back to the peer.
  virtual void giveCredit(std::size_t n) = 0;
  // Lets the connection's write loop look at the stream again.
  virtual void wake() = 0;
  // Output that waited for the handler may go on: the protocol takes it up again, then wakes
  // the write loop.
  virtual void resume() = 0;
  // The deadline passed: the stream is reset and its unsent output freed.
  virtual void cancelOutput() = 0;

  BodyQueue body_;
  Signal drainSignal_;  // woken when output was taken or the stream went away
  bool closed_ = false;
  bool handlerDone_ = false;

 private:
  void onDeadline();
};

}  // namespace tc::http
