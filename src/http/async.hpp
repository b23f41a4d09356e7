#pragma once
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <limits>

#include "util/asio.hpp"

namespace tc::http {

// Result of an asynchronous read or write: bytes moved and the error, if any.
struct IoResult {
  std::size_t bytes = 0;
  error_code ec;
};

// Completion condition for asio::async_write: the whole buffer sequence to each write_some.
// By default asio hands a stream at most 64 KiB per call, so a write that runs a little past
// that (a head and a 64 KiB body piece, a chunk's framing, an HTTP/2 frame across the mark)
// leaves as a full send and a sliver of its own, which wakes the peer a second time.
inline std::size_t wholeWrite(const error_code& ec, std::size_t) {
  return ec ? 0 : std::numeric_limits<std::size_t>::max();
}

// A byte stream a handler can read or write without knowing the transport (TCP or TLS).
// Used for request bodies, taken-over connections and upstream connections.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  virtual awaitable<IoResult> readSome(asio::mutable_buffer buf) = 0;
  // Writes the whole buffer unless an error occurs.
  virtual awaitable<IoResult> write(asio::const_buffer buf) = 0;
  virtual void close() = 0;
  // The TCP socket itself when no layer (TLS) is between it and the bytes: a tunnel can then
  // move them with the socket's own calls.
  virtual asio::ip::tcp::socket* plainSocket() { return nullptr; }
};

}  // namespace tc::http
