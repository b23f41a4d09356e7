#pragma once
// Pieces a multiplexed codec (one connection, many streams) needs for each stream: the request
// body as frames bring it, waiting for the handler to read it, and the field rules for
// answers that carry no connection-level fields.
#include <cstdint>
#include <string>
#include <string_view>

#include "http/async.hpp"
#include "http/connection_common.hpp"
#include "http/headers.hpp"

namespace tc::http {

// Fields that describe one HTTP/1.1 connection and never travel on a multiplexed stream.
bool connectionSpecific(std::string_view name);

// A field name as multiplexed protocols write it: lower case.
std::string lowerName(std::string_view name);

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

}  // namespace tc::http
