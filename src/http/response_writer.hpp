#pragma once
#include <memory>
#include <string>
#include <string_view>

#include "http/async.hpp"
#include "http/headers.hpp"

namespace tc::http {

// Optional capability: push buffered output to the client now.
class Flusher {
 public:
  virtual ~Flusher() = default;
  virtual awaitable<error_code> flush() = 0;
};

// What a connection take-over yields: the raw stream and any bytes the server had already
// read past the request.
struct TakenConnection {
  std::unique_ptr<ByteStream> stream;
  std::string buffered;
};

// Optional capability: take the client connection over from the HTTP server. Only HTTP/1.1
// connections offer it.
class Hijacker {
 public:
  virtual ~Hijacker() = default;
  virtual awaitable<TakenConnection> takeOver(error_code& ec) = 0;
};

// Optional capability: a sender-side file transfer (sendfile on plain TCP, large reads on TLS).
class FileSender {
 public:
  virtual ~FileSender() = default;
  // Sends count bytes of the open file fd from offset as response body.
  virtual awaitable<IoResult> sendFile(int fd, std::uint64_t offset, std::uint64_t count) = 0;
};

// The answer to one request. Status and header are sent with the first write (or at the end
// of the handler); writeHeader with 1xx sends an informational answer and may be repeated.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& header() = 0;
  virtual void writeHeader(int status) = 0;
  virtual awaitable<IoResult> write(std::string_view data) = 0;
  // Takes the bytes at once when that needs no I/O (they wait for the head), saying how it
  // went in r; false when only write() can take them. Spares the caller a coroutine frame.
  virtual bool writeNow(std::string_view /*data*/, IoResult& /*r*/) { return false; }

  // Breaks the connection off (HTTP/2: resets the stream) after a failure in mid-answer.
  virtual void abort() = 0;
  // Trailer fields sent after the body (announce them in "Trailer" before the first write).
  virtual Headers& trailers() = 0;

  virtual Flusher* flusher() { return nullptr; }
  virtual Hijacker* hijacker() { return nullptr; }
  virtual FileSender* fileSender() { return nullptr; }
};

// The plain-text error form: drops Content-Length, sets "Content-Type" text/plain and
// "X-Content-Type-Options" nosniff, sends status and the message followed by a line feed.
awaitable<void> plainError(ResponseWriter& w, int status, std::string_view message);

// Standard reason phrase, empty when the status has none.
std::string_view reasonPhrase(int status);

}  // namespace tc::http
