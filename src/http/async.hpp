#pragma once
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>

#include "util/asio.hpp"

namespace tc::http {

// Result of an asynchronous read or write: bytes moved and the error, if any.
struct IoResult {
  std::size_t bytes = 0;
  error_code ec;
};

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
