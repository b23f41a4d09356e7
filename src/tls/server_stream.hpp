#pragma once
// The server side of a TLS connection, as an Asio stream (AsyncReadStream, AsyncWriteStream).
//
// OpenSSL's records go into one output buffer that leaves with one send: a 64 KiB write goes
// out as four records in a single syscall instead of four. Input comes through Asio's socket
// reads (which skip the attempt that would find a drained socket empty) into one buffer.
// Unlike asio::ssl::stream, which keeps two 17 KiB bounce buffers for a connection's life,
// both exist only while bytes are in flight: an idle connection holds neither
// (releaseBuffers).
//
// One read and one write may be outstanding at a time, as with any Asio stream.
#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "util/asio.hpp"

namespace tc::tls {

class ServerStream {
 public:
  using executor_type = asio::any_io_executor;
  using next_layer_type = asio::ip::tcp::socket;
  using lowest_layer_type = asio::ip::tcp::socket;

  ServerStream(asio::ip::tcp::socket sock, asio::ssl::context& ctx);
  ServerStream(const ServerStream&) = delete;
  ServerStream& operator=(const ServerStream&) = delete;
  ~ServerStream();

  executor_type get_executor() { return sock_.get_executor(); }
  asio::ip::tcp::socket& next_layer() { return sock_; }
  asio::ip::tcp::socket& lowest_layer() { return sock_; }
  SSL* native_handle() { return ssl_.get(); }

  // A write that does not wait: encrypts what one write takes of `data` (returned) and sends
  // what the socket takes. `pending`: encrypted bytes are left; the next write sends them first,
  // and async_write_some with no bytes just sends them.
  std::size_t writeNow(asio::const_buffer data, error_code& ec, bool& pending);

  // Frees the record buffers and the output buffer when nothing is in them; busy connections
  // keep theirs (freeing them after every record costs two large allocations per request).
  void releaseBuffers();

  // The server handshake; `received` holds bytes already read from the socket (the
  // ClientHello the certificate was chosen by).
  template <class Token>
  auto async_handshake(asio::const_buffer received, Token&& token) {
    keepInput(received);
    return compose(Op<Kind::handshake>{this, {}}, token);
  }

  // Sends close_notify; does not wait for the peer's.
  template <class Token>
  auto async_shutdown(Token&& token) {
    return compose(Op<Kind::shutdown>{this, {}}, token);
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    asio::mutable_buffer first;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      if (asio::mutable_buffer b(*it); b.size() > 0) {
        first = b;
        break;
      }
    }
    return compose(Op<Kind::read>{this, first}, token);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    Pieces pieces;
    for (auto it = asio::buffer_sequence_begin(buffers);
         it != asio::buffer_sequence_end(buffers) && pieces.count < pieces.bufs.size(); ++it)
      pieces.bufs[pieces.count++] = asio::const_buffer(*it);
    // Encrypting happens here, at initiation: the caller's buffers need not outlive the call.
    const Step step = encrypt(pieces);
    return compose(Op<Kind::write>{this, {}, step.ec, step.bytes}, token);
  }

 private:
  enum class Kind { handshake, shutdown, read, write };
  enum class Want { nothing, read, write };
  struct Step {
    Want want = Want::nothing;
    error_code ec;
    std::size_t bytes = 0;
  };
  struct Pieces {
    std::array<asio::const_buffer, 16> bufs;
    std::size_t count = 0;
  };
  struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
  };

  // One attempt at each operation; Want says what to wait for before the next.
  Step handshakeStep();
  Step shutdownStep();
  Step readStep(asio::mutable_buffer buf);
  // True when a read attempt could only find nothing: no input held here or inside OpenSSL,
  // nothing left to send, the session healthy and open. readStep then goes to the socket.
  bool inputDrained() const;
  Step encrypt(const Pieces& pieces);
  // Sends what the output buffer holds without blocking; Want::write while some is left.
  Step flush();
  // Room for the next socket read, and what it brought.
  asio::mutable_buffer inputRoom();
  void received(const error_code& ec, std::size_t n);
  void keepInput(asio::const_buffer bytes);
  error_code failure(int ret);

  static BIO_METHOD* bioMethod();
  static int bioRead(BIO* bio, char* out, int len);
  static int bioWrite(BIO* bio, const char* in, int len);
  static long bioCtrl(BIO* bio, int cmd, long num, void* ptr);

  // An operation as a loop of steps with socket waits between them. A result ready at once
  // is posted, never delivered inside the initiating call.
  template <Kind K>
  struct Op {
    ServerStream* s;
    asio::mutable_buffer buf;
    error_code ec{};
    std::size_t bytes = 0;
    bool started = false;   // later calls are completions of socket operations
    bool finished = false;  // the result was posted
    bool reading = false;   // a socket read into the input buffer is outstanding

    template <class Self>
    void operator()(Self& self, error_code waitEc = {}, std::size_t got = 0) {
      if (finished) return self.complete(ec, bytes);
      const bool initiating = !std::exchange(started, true);
      if (std::exchange(reading, false)) {
        s->received(waitEc, got);
        if (waitEc == asio::error::eof) waitEc = {};  // OpenSSL sees the end and judges it
      }
      if (waitEc) return self.complete(waitEc, 0);
      Step step = next();
      if (step.want == Want::read) {
        reading = true;
        return s->sock_.async_read_some(s->inputRoom(), std::move(self));
      }
      if (step.want == Want::write)
        return s->sock_.async_wait(asio::socket_base::wait_write, std::move(self));
      ec = step.ec;
      if constexpr (K != Kind::write) bytes = step.bytes;
      if (!initiating) return self.complete(ec, bytes);
      finished = true;
      asio::post(s->sock_.get_executor(), std::move(self));
    }

    Step next() {
      if constexpr (K == Kind::handshake) return s->handshakeStep();
      if constexpr (K == Kind::shutdown) return s->shutdownStep();
      if constexpr (K == Kind::read) return s->readStep(buf);
      if constexpr (K == Kind::write) return ec ? Step{Want::nothing, ec, 0} : s->flush();
    }
  };

  template <class O, class Token>
  auto compose(O op, Token& token) {
    return asio::async_compose<Token, void(error_code, std::size_t)>(std::move(op), token, sock_);
  }

  asio::ip::tcp::socket sock_;
  std::unique_ptr<SSL, SslFree> ssl_;
  // Records received and not yet taken by OpenSSL: in_[inOff_, inEnd_).
  std::unique_ptr<char[]> in_;
  std::size_t inSize_ = 0;
  std::size_t inOff_ = 0;
  std::size_t inEnd_ = 0;
  bool reading_ = false;  // a socket read into in_ is outstanding
  bool inputEnded_ = false;
  bool failed_ = false;  // OpenSSL reported a fatal error: every later call goes to it
  std::string out_;  // records not yet sent (from outSent_)
  std::size_t outSent_ = 0;
};

}  // namespace tc::tls
