#pragma once
// The HTTP/3 codec: request streams of one QUIC connection become protocol-neutral
// http::Streams served by the same handler as HTTP/1.1 and HTTP/2; their answers go back as
// HTTP/3 frames. nghttp3 does the framing and QPACK; the QUIC connection under it moves the
// bytes (QuicTransport).
#include <nghttp3/nghttp3.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "http/server_options.hpp"
#include "http/stream.hpp"

namespace tc::quic {

// What the HTTP/3 layer asks of the QUIC connection under it.
class QuicTransport {
 public:
  virtual ~QuicTransport() = default;
  // Output is waiting: write packets soon.
  virtual void wake() = 0;
  // The application took `n` bytes of a stream: its flow-control windows may open by that.
  virtual void consumed(std::int64_t streamId, std::size_t n) = 0;
  virtual void shutdownStreamRead(std::int64_t streamId, std::uint64_t code) = 0;
  virtual void shutdownStreamWrite(std::int64_t streamId, std::uint64_t code) = 0;
  // Both directions, for a stream the server gives up on (deadline, bad request).
  virtual void resetStream(std::int64_t streamId, std::uint64_t code) = 0;
  // Every request stream is finished (for a graceful close).
  virtual void idle() = 0;
};

class H3Stream;

class Http3Session : public std::enable_shared_from_this<Http3Session> {
 public:
  Http3Session(QuicTransport& transport, asio::any_io_executor ex, std::string remote,
               http::Handler handler, const http::ServerOptions& opts);
  ~Http3Session();
  Http3Session(const Http3Session&) = delete;
  Http3Session& operator=(const Http3Session&) = delete;

  // Creates the nghttp3 connection on the server's three unidirectional streams (control,
  // QPACK encoder, QPACK decoder). False on failure.
  bool start(const std::array<std::int64_t, 3>& uniStreams, std::uint64_t maxStreams);
  nghttp3_conn* native() { return conn_.get(); }

  // The QUIC connection is gone: handlers are cancelled and nothing reaches it any more.
  void detach();
  bool detached() const { return transport_ == nullptr; }
  // Sends GOAWAY: requests already taken are answered, no new ones are.
  void shutdown();
  std::size_t openStreams() const { return streams_.size(); }

  QuicTransport* transport() { return transport_; }
  void wake() {
    if (transport_) transport_->wake();
  }

 private:
  struct Nghttp3Deleter {
    void operator()(nghttp3_conn* c) const { nghttp3_conn_del(c); }
  };

  H3Stream* find(std::int64_t id);
  void startHandler(const std::shared_ptr<H3Stream>& s);
  void streamGone(std::int64_t id);

  static int onAcked(nghttp3_conn*, std::int64_t, std::uint64_t, void*, void*);
  static int onStreamClose(nghttp3_conn*, std::int64_t, std::uint64_t, void*, void*);
  static int onData(nghttp3_conn*, std::int64_t, const std::uint8_t*, std::size_t, void*, void*);
  static int onDeferredConsume(nghttp3_conn*, std::int64_t, std::size_t, void*, void*);
  static int onBeginHeaders(nghttp3_conn*, std::int64_t, void*, void*);
  static int onHeader(nghttp3_conn*, std::int64_t, std::int32_t, nghttp3_rcbuf*, nghttp3_rcbuf*,
                      std::uint8_t, void*, void*);
  static int onEndHeaders(nghttp3_conn*, std::int64_t, int, void*, void*);
  static int onTrailer(nghttp3_conn*, std::int64_t, std::int32_t, nghttp3_rcbuf*, nghttp3_rcbuf*,
                       std::uint8_t, void*, void*);
  static int onEndStream(nghttp3_conn*, std::int64_t, void*, void*);
  static int onStopSending(nghttp3_conn*, std::int64_t, std::uint64_t, void*, void*);
  static int onResetStream(nghttp3_conn*, std::int64_t, std::uint64_t, void*, void*);

  QuicTransport* transport_;
  asio::any_io_executor ex_;
  DeadlineWheel& wheel_;  // looked up once: every stream has a deadline
  std::string remote_;
  http::Handler handler_;  // copies: a handler may outlive the connection and its endpoint
  http::ServerOptions opts_;
  std::unique_ptr<nghttp3_conn, Nghttp3Deleter> conn_;
  std::unordered_map<std::int64_t, std::shared_ptr<H3Stream>> streams_;

  friend class H3Stream;
};

}  // namespace tc::quic
