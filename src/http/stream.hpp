#pragma once
// The protocol-neutral stream: one request and its answer, whatever protocol carries them.
//
// The stream owns what every exchange has: the request, the answer's status, fields and
// trailers, the rules for HEAD and for 1xx/204/304 answers, Content-Length checking and the
// clamping of the body to it, the body written before the head leaves, its deadline and its
// cancellation. A codec (HTTP/1.1 connection, HTTP/2 session) turns bytes into streams and a
// stream's answer into bytes through StreamCodec; handlers see the stream as ResponseWriter
// and Request.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "http/request.hpp"
#include "http/response_writer.hpp"
#include "util/deadline.hpp"

namespace tc::http {

// What every stream is served by: ServeHTTP, or a test's own function.
using Handler = std::function<awaitable<void>(ResponseWriter&, Request&)>;

// The final head as the codec puts it on the wire.
struct AnswerHead {
  int status = 200;
  Headers& fields;        // Content-Length among them exactly when the body length is known
  bool lengthKnown = false;
  bool bodyless = false;  // 1xx, 204 or 304: no body whatever the fields say
  bool head = false;      // answer to HEAD: fields as for GET, no body bytes
  bool final = false;     // the handler has finished: `body` is the whole body
  bool shortBody = false; // final, and the body stops before its declared length
  std::string_view body;  // body bytes written before the head left (already clamped)
};

// What a codec does for one stream's answer.
class StreamCodec {
 public:
  virtual ~StreamCodec() = default;
  // An informational answer (1xx other than 101), ahead of the final one.
  virtual void sendInformational(int status, const Headers& fields) = 0;
  // Queues the head: it leaves with the body bytes that follow, the end, or a flush.
  virtual error_code sendHead(const AnswerHead& head) = 0;
  // Body bytes after the head; waits while the stream holds its limit of unsent output.
  virtual awaitable<error_code> sendBody(std::string_view data) = 0;
  // The end of the answer, with trailers. complete=false: the body stopped short of its
  // declared length (the client cannot tell where it ends). Sends what it can without
  // waiting: true when nothing is left to wait for (ec says how it went), false when the
  // caller must await flushOut() for the rest to leave.
  virtual bool endNow(const Headers& trailers, bool complete, error_code& ec) = 0;
  virtual awaitable<error_code> flushOut() = 0;
  // Ends the stream abruptly (HTTP/1.1: closes the connection; HTTP/2: RST_STREAM).
  virtual void resetStream() = 0;
  virtual awaitable<IoResult> readBody(asio::mutable_buffer buf) = 0;
  virtual const Headers& requestTrailers() const = 0;
  virtual Hijacker* hijacker() { return nullptr; }
  virtual FileSender* fileSender() { return nullptr; }
};

class Stream final : public ResponseWriter, public BodyReader, public Flusher {
 public:
  // Body bytes held back before the head leaves, so a small answer goes out in one piece with
  // a Content-Length.
  static constexpr std::size_t kHoldBeforeHead = 16 * 1024;

  Stream(StreamCodec& codec, DeadlineWheel& wheel, Deadline::Expire onDeadline);

  // Back to a fresh exchange (HTTP/1.1 keep-alive reuses one stream per connection).
  void reset();
  // Frees what a finished exchange left reserved (an idle connection's stream).
  void releaseMemory();

  // What a finished exchange leaves reserved, emptied: the request's strings and fields and the
  // loop services it found, the answer's field lists and its held-back body, for a later stream
  // of the same connection to fill without allocating or looking up again. Passed on by
  // swapping, member by member: no stream state moves with it, and a kept room is never built
  // or torn down per stream.
  struct Room {
    std::array<std::string, Request::kStrings> strings;  // in the order of Request::strings()
    Headers headers;
    Headers fields;
    Headers trailers;
    std::string held;
    LoopServices services;  // found for the loop the session stays on
  };
  // The stream is finished: its room goes into `slot` (taking the slot's, empty), and it is
  // left as a fresh stream would be.
  void giveRoom(Room& slot);
  // For a stream that has not started: takes the room in `slot`, leaving the slot its own.
  void useRoom(Room& slot);

  Request req;

  // ResponseWriter
  Headers& header() override { return fields_; }
  void writeHeader(int status) override;
  awaitable<IoResult> write(std::string_view data) override;
  bool writeNow(std::string_view data, IoResult& r) override;
  void abort() override;
  Headers& trailers() override { return trailers_; }
  Flusher* flusher() override { return this; }
  Hijacker* hijacker() override { return codec_.hijacker(); }
  FileSender* fileSender() override { return codec_.fileSender(); }
  // Flusher
  awaitable<error_code> flush() override;
  // BodyReader
  awaitable<IoResult> read(asio::mutable_buffer buf) override { return codec_.readBody(buf); }
  const Headers& trailers() const override { return codec_.requestTrailers(); }

  // Runs the handler; an exception that escapes it becomes a 500 (or a reset once the head
  // left). Then the answer is ended unless the stream was aborted or cancelled.
  awaitable<error_code> serve(const Handler& handler);

  // The head goes out now (FileSender and take-over paths); false when it cannot.
  error_code sendHeadNow() { return startHead(false); }
  // Counts bytes the codec sent on the stream's behalf (sendfile).
  void countBody(std::uint64_t n) { written_ += n; }
  // The connection was taken over: nothing more is sent as an HTTP answer.
  void detach() { ended_ = true; }

  // The client is gone or reset the stream: the handler's work is abandoned.
  void cancel() { req.cancellation.cancel(); }
  bool cancelled() const { return req.cancellation.cancelled(); }
  bool aborted() const { return aborted_; }
  bool headSent() const { return headSent_; }
  bool ended() const { return ended_; }
  bool isHead() const { return head_; }

  // One deadline per stream: the request read, then the answer's write.
  Deadline& deadline() { return deadline_; }

 private:
  error_code startHead(bool final);
  // Ends the answer: true when that is done (ec says how), false when the codec's flushOut
  // must still be awaited.
  bool finishNow(error_code& ec);

  StreamCodec& codec_;
  Headers fields_;
  Headers trailers_;
  std::string held_;  // body written before the head left
  int status_ = 0;
  bool head_ = false;
  bool headSent_ = false;
  bool aborted_ = false;
  bool ended_ = false;
  std::int64_t declared_ = -1;  // the answer's Content-Length once the head left
  std::uint64_t written_ = 0;   // body bytes the handler wrote (counted even for HEAD)
  Deadline deadline_;
};

// 1xx, 204 and 304 answers carry no body.
constexpr bool bodyForbidden(int status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

}  // namespace tc::http
