/*
 * Carries a request body from incoming frames to the handler and ties flow control to its
 * progress. Bytes queue up in body_, and credit returns to the peer as the handler reads them or
 * once it has ended. Close and deadline events change the state first and then wake the waiters,
 * which check it again.
 */
#include "http/multiplexed_stream.hpp"


#include <algorithm>
#include <charconv>
#include <cstring>

namespace tc::http {

bool connectionSpecific(std::string_view name) {
  return iequals(name, "Connection") || iequals(name, "Keep-Alive") ||
         iequals(name, "Proxy-Connection") || iequals(name, "Transfer-Encoding") ||
         iequals(name, "Upgrade");
}

std::int64_t declaredLength(const Headers& fields, std::int64_t otherwise) {
  std::string_view cl = fields.get("Content-Length");
  if (cl.empty()) return otherwise;
  std::int64_t v = -1;
  auto res = std::from_chars(cl.data(), cl.data() + cl.size(), v);
  // The whole value must be a number in range: "12x", "-1" and an overflowing one all give
  // `otherwise`.
  return res.ec == std::errc() && res.ptr == cl.data() + cl.size() && v >= 0 ? v : otherwise;
}

std::size_t BodyQueue::drop() {
  const std::size_t n = unread();
  // Swapping with an empty string releases the memory, which clear() would normally keep.
  std::string().swap(buf_);
  off_ = 0;
  return n;
}

std::size_t BodyQueue::take(asio::mutable_buffer buf) {
  const std::size_t n = std::min(buf.size(), unread());
  std::memcpy(buf.data(), buf_.data() + off_, n);
  // Advancing an offset avoids shifting the remaining bytes on each read; the buffer is reset once
  // everything is read.
  off_ += n;
  if (off_ == buf_.size()) {
    buf_.clear();
    off_ = 0;
  }
  return n;
}

// The request did not arrive in time, or the answer could not leave in time (a window that
// stays shut): the stream is reset and what it holds is freed.
void MultiplexedStream::onDeadline() {
  stream.cancel();
  cancelOutput();
  body_.drop();
  drainSignal_.notify();
  body_.wake();
}

void MultiplexedStream::onData(const std::uint8_t* data, std::size_t len) {
  if (handlerDone_ || gone()) {
    if (!closed_) giveCredit(len);
    return;
  }
  body_.push(data, len);
}

void MultiplexedStream::onEndStream(std::chrono::milliseconds writeTimeout) {
  body_.end();
  stream.deadline().arm(writeTimeout);
}

void MultiplexedStream::onClose() {
  closed_ = true;
  stream.deadline().disarm();
  if (handlerStarted && !handlerDone_) stream.cancel();
  body_.wake();
  drainSignal_.notify();
}

void MultiplexedStream::handlerDone() {
  // Set first, so that body bytes arriving later are credited in onData instead of queued.
  handlerDone_ = true;
  if (const std::size_t unread = body_.drop(); unread > 0 && !gone()) {
    giveCredit(unread);
    wake();  // the credit goes out as a WINDOW_UPDATE
  }
}

awaitable<error_code> MultiplexedStream::flushOut() {
  if (gone()) co_return asio::error::broken_pipe;
  resume();
  co_return error_code{};
}

awaitable<IoResult> MultiplexedStream::readBody(asio::mutable_buffer buf) {
  const IoResult r = co_await body_.read(buf, [this] { return gone() || stream.cancelled(); });
  if (r.bytes > 0 && !gone()) {
    // With 100 bytes queued and room for 60, this credits 60 now and 40 after the next read, so a
    // slow handler holds the peer back.
    giveCredit(r.bytes);
    wake();
  }
  co_return r;
}

}  // namespace tc::http
