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
// OpenSSL does the handshake. A TLS 1.3 connection then goes over to RecordLayer, which seals
// and opens its records, and the SSL object is freed: its 14 KiB would stay for the
// connection's life. The application secrets come from OpenSSL's key-log callback, kept in
// memory only; the records sealed under ours so far (the session tickets) are counted as they
// pass through the BIO. TLS 1.2 stays with OpenSSL throughout.
//
// One read and one write may be outstanding at a time, as with any Asio stream.
#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tls/record_layer.hpp"
#include "util/asio.hpp"
#include "util/page_blocks.hpp"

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

  // Lets streams on `ctx` hand their TLS 1.3 records over after the handshake (installs the
  // key-log callback that gives the secrets to the stream, and to nothing else).
  static void enableRecordLayer(SSL_CTX* ctx);

  executor_type get_executor() { return sock_.get_executor(); }
  asio::ip::tcp::socket& next_layer() { return sock_; }
  asio::ip::tcp::socket& lowest_layer() { return sock_; }
  // Null once the records have gone over to RecordLayer: for use before the handshake ends.
  SSL* native_handle() { return ssl_.get(); }
  // The loop's large buffers, for the protocol above as well.
  PageBlocks& pageBlocks() { return blocks_; }

  // What the handshake settled: the protocol ALPN chose (empty if none) and the TLS version
  // ("TLSv1.3", static text).
  std::string_view alpn() const { return {alpn_.data(), alpnSize_}; }
  const char* tlsVersion() const { return version_; }
  bool ownRecords() const { return records_.has_value(); }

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
  // Plaintext taken per write, its records sent together. Above what an HTTP/2 session hands
  // over at once (64 KiB and the frame that crossed it), so that leaves in one send and not in
  // a full one and a sliver, which costs the peer a second wake-up.
  static constexpr std::size_t kMaxWrite = 128 * 1024;

  enum class Kind { handshake, shutdown, read, write };
  enum class Want { nothing, read, write };
  struct Step {
    Want want = Want::nothing;
    error_code ec;
    std::size_t bytes = 0;
  };
  struct Pieces {
    static constexpr std::size_t kMax = 16;
    std::array<asio::const_buffer, kMax> bufs;
    std::size_t count = 0;
  };
  struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
  };
  // What the handshake leaves for the record layer: the application secrets, and the records
  // sealed under ours, counted from the moment its secret was made.
  struct Capture {
    RecordLayer::Secret peer, own;
    bool counting = false;
    bool aligned = false;  // our key changed between two records, as it must
    std::uint64_t sealed = 0;
    std::string last;  // the latest record sealed under our key, to check the count by
    std::array<unsigned char, RecordLayer::kHeader> head{};
    std::size_t headSize = 0;
    std::size_t bodyLeft = 0;
    ~Capture();
    void wrote(const unsigned char* p, std::size_t n);
    bool betweenRecords() const { return headSize == 0 && bodyLeft == 0; }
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
  // At the handshake's end: keeps what it settled, and gives a TLS 1.3 session's records to
  // RecordLayer when all it needs was captured.
  void handOver();
  // The record layer's side of reading, writing and closing.
  Step openRecords(asio::mutable_buffer buf);
  Step sealRecords(const Pieces& pieces);
  Step closeRecords();
  // Ends the session after a record failed: our alert goes out (if the failure is ours), and
  // every later call returns the error.
  void recordFailed(const RecordLayer::Opened& opened);
  void sealOwedKeyUpdate();
  // Room for `n` more bytes at the end of the output buffer; commit what was written.
  unsigned char* outputRoom(std::size_t n);
  void commit(std::size_t n) { outSize_ += n; }
  // Room for the next socket read, and what it brought.
  asio::mutable_buffer inputRoom();
  void received(const error_code& ec, std::size_t n);
  void keepInput(asio::const_buffer bytes);
  error_code failure(int ret);

  static BIO_METHOD* bioMethod();
  static int bioRead(BIO* bio, char* out, int len);
  static int bioWrite(BIO* bio, const char* in, int len);
  static long bioCtrl(BIO* bio, int cmd, long num, void* ptr);
  static void keyLog(const SSL* ssl, const char* line);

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
  std::unique_ptr<Capture> capture_;  // during the handshake only
  std::optional<RecordLayer> records_;
  // Records received and not yet opened: in_[inOff_, inEnd_). A record opened in place leaves
  // its plaintext at in_[plainOff_, plainEnd_) until the reader has taken it.
  PageBlocks& blocks_;  // where in_ and out_ come from
  PageBlocks::Block in_;
  std::size_t inSize_ = 0;
  std::size_t inOff_ = 0;
  std::size_t inEnd_ = 0;
  std::size_t plainOff_ = 0;
  std::size_t plainEnd_ = 0;
  bool reading_ = false;  // a socket read into in_ is outstanding
  bool inputEnded_ = false;
  bool failed_ = false;  // OpenSSL reported a fatal error: every later call goes to it
  bool peerClosed_ = false;  // close_notify came (record layer)
  bool sentClose_ = false;   // our close_notify or fatal alert went out (record layer)
  error_code recordError_;   // the record layer's failure, returned by every later call
  // Records not yet sent: out_[outSent_, outSize_).
  PageBlocks::Block out_;
  std::size_t outCapacity_ = 0;
  std::size_t outSize_ = 0;
  std::size_t outSent_ = 0;
  std::array<char, 16> alpn_{};
  std::size_t alpnSize_ = 0;
  const char* version_ = "";
};

}  // namespace tc::tls
