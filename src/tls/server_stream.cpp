#include "tls/server_stream.hpp"

#include <openssl/err.h>
#include <sys/socket.h>

#include <boost/asio/ssl/error.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

namespace tc::tls {

namespace {

// Plaintext taken per write, its records sent together. Above what an HTTP/2 session hands
// over at once (64 KiB and the frame that crossed it), so that leaves in one send and not in
// a full one and a sliver, which costs the peer a second wake-up.
constexpr std::size_t kMaxWrite = 128 * 1024;
// A socket read: a full record and its header.
constexpr std::size_t kReadSize = 16 * 1024 + 512;
// Pieces below this are gathered into one record (a head and a short body, a chunk's size line).
constexpr std::size_t kSmallPiece = 4096;
constexpr std::size_t kRecord = 16 * 1024;

error_code systemError(int err) { return error_code(err, boost::system::system_category()); }

// SSL_get_error reads this thread's error queue, so a call starts with it empty. Clearing walks
// (and frees) every slot of the queue; looking first costs a fraction of that in the usual case
// of a queue already empty.
void clearErrors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

}  // namespace

ServerStream::ServerStream(asio::ip::tcp::socket sock, asio::ssl::context& ctx)
    : sock_(std::move(sock)), ssl_(SSL_new(ctx.native_handle())) {
  BIO* bio = ssl_ ? BIO_new(bioMethod()) : nullptr;
  if (!bio) throw std::bad_alloc();
  BIO_set_data(bio, this);
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl_.get(), bio, bio);
  SSL_set_accept_state(ssl_.get());
  // OpenSSL takes all that was received in one call instead of a header and then a body.
  SSL_set_read_ahead(ssl_.get(), 1);
  error_code ec;
  sock_.native_non_blocking(true, ec);  // flush() sends without blocking
}

ServerStream::~ServerStream() = default;

std::size_t ServerStream::writeNow(asio::const_buffer data, error_code& ec, bool& pending) {
  Pieces pieces;
  pieces.bufs[0] = data;
  pieces.count = 1;
  const Step step = encrypt(pieces);
  const Step sent = step.ec ? step : flush();
  ec = sent.ec;
  pending = sent.want == Want::write;
  return step.bytes;
}

void ServerStream::releaseBuffers() {
  // Refused (0) while a record is partly read or written: then the buffers are in use.
  (void)SSL_free_buffers(ssl_.get());
  if (outSent_ == out_.size()) {
    std::string().swap(out_);
    outSent_ = 0;
  }
  if (!reading_ && inOff_ == inEnd_) {
    in_.reset();
    inSize_ = inOff_ = inEnd_ = 0;
  }
}

asio::mutable_buffer ServerStream::inputRoom() {
  if (!in_) {
    in_ = std::make_unique_for_overwrite<char[]>(kReadSize);
    inSize_ = kReadSize;
  }
  // OpenSSL asks for more only once it has taken every byte, so this moves nothing in
  // practice; it keeps the whole buffer as room either way.
  std::memmove(in_.get(), in_.get() + inOff_, inEnd_ - inOff_);
  inEnd_ -= inOff_;
  inOff_ = 0;
  reading_ = true;
  return asio::buffer(in_.get() + inEnd_, inSize_ - inEnd_);
}

void ServerStream::received(const error_code& ec, std::size_t n) {
  reading_ = false;
  inEnd_ += n;
  if (ec == asio::error::eof) inputEnded_ = true;
}

void ServerStream::keepInput(asio::const_buffer bytes) {
  if (bytes.size() == 0) return;  // the first socket read allocates
  inSize_ = std::max(kReadSize, bytes.size());
  in_ = std::make_unique_for_overwrite<char[]>(inSize_);
  std::memcpy(in_.get(), bytes.data(), bytes.size());
  inOff_ = 0;
  inEnd_ = bytes.size();
}

ServerStream::Step ServerStream::handshakeStep() {
  clearErrors();
  const int r = SSL_do_handshake(ssl_.get());
  if (r == 1) return flush();
  if (SSL_get_error(ssl_.get(), r) == SSL_ERROR_WANT_READ) {
    Step sent = flush();
    if (sent.ec || sent.want == Want::write) return sent;
    return {Want::read, {}, 0};
  }
  const error_code ec = failure(r);
  (void)flush();  // the alert, if the socket takes it now
  return {Want::nothing, ec, 0};
}

ServerStream::Step ServerStream::shutdownStep() {
  if (!(SSL_get_shutdown(ssl_.get()) & SSL_SENT_SHUTDOWN)) {
    clearErrors();
    (void)SSL_shutdown(ssl_.get());
  }
  return flush();
}

ServerStream::Step ServerStream::readStep(asio::mutable_buffer buf) {
  if (buf.size() == 0) return {};
  // OpenSSL could only say it wants more: spare it the attempt.
  if (inputDrained()) return {Want::read, {}, 0};
  clearErrors();
  std::size_t n = 0;
  const int r = SSL_read_ex(ssl_.get(), buf.data(), buf.size(), &n);
  // Reading may leave records to send (a key update's answer, an alert); they go now if the
  // socket takes them, else with the next write.
  if (r == 1) {
    if (outSent_ < out_.size()) (void)flush();
    return {Want::nothing, {}, n};
  }
  const int err = SSL_get_error(ssl_.get(), r);
  if (outSent_ < out_.size()) (void)flush();
  if (err == SSL_ERROR_WANT_READ) return {Want::read, {}, 0};
  if (err == SSL_ERROR_ZERO_RETURN) return {Want::nothing, asio::error::eof, 0};
  return {Want::nothing, failure(r), 0};
}

bool ServerStream::inputDrained() const {
  return inOff_ == inEnd_ && !inputEnded_ && !failed_ && outSent_ == out_.size() &&
         SSL_is_init_finished(ssl_.get()) && SSL_has_pending(ssl_.get()) == 0 &&
         !(SSL_get_shutdown(ssl_.get()) & SSL_RECEIVED_SHUTDOWN);
}

ServerStream::Step ServerStream::encrypt(const Pieces& pieces) {
  std::array<char, kRecord> gathered;
  std::size_t held = 0;
  std::size_t taken = 0;
  // Once for all the records: the queue only fills on a failure, and a failure ends the call.
  clearErrors();
  auto write = [this](const void* data, std::size_t len) -> error_code {
    std::size_t written = 0;
    const int r = SSL_write_ex(ssl_.get(), data, len, &written);
    return r == 1 ? error_code{} : failure(r);
  };
  for (std::size_t i = 0; i < pieces.count && taken < kMaxWrite; ++i) {
    const char* data = static_cast<const char*>(pieces.bufs[i].data());
    const std::size_t len = std::min(pieces.bufs[i].size(), kMaxWrite - taken);
    if (len == 0) continue;  // an empty buffer's data may be null: nothing to copy or write
    if (len < kSmallPiece) {
      if (held + len > gathered.size()) {
        if (auto ec = write(gathered.data(), held)) return {Want::nothing, ec, taken - held};
        held = 0;
      }
      std::memcpy(gathered.data() + held, data, len);
      held += len;
    } else {
      if (held > 0) {
        if (auto ec = write(gathered.data(), held)) return {Want::nothing, ec, taken - held};
        held = 0;
      }
      if (auto ec = write(data, len)) return {Want::nothing, ec, taken};
    }
    taken += len;
  }
  if (held > 0) {
    if (auto ec = write(gathered.data(), held)) return {Want::nothing, ec, taken - held};
  }
  return {Want::nothing, {}, taken};
}

ServerStream::Step ServerStream::flush() {
  while (outSent_ < out_.size()) {
    const ssize_t n = ::send(sock_.native_handle(), out_.data() + outSent_, out_.size() - outSent_,
                             MSG_NOSIGNAL);
    if (n > 0) {
      outSent_ += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {Want::write, {}, 0};
    return {Want::nothing, n < 0 ? systemError(errno) : error_code(asio::error::broken_pipe), 0};
  }
  out_.clear();  // keeps its room while the connection is busy
  outSent_ = 0;
  return {};
}

error_code ServerStream::failure(int ret) {
  const int err = SSL_get_error(ssl_.get(), ret);
  if (err == SSL_ERROR_SSL || err == SSL_ERROR_SYSCALL) failed_ = true;
  if (err == SSL_ERROR_SYSCALL) return asio::ssl::error::stream_truncated;
  const unsigned long code = ERR_peek_last_error();
  if (ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
    return asio::ssl::error::stream_truncated;
  if (code != 0) return error_code(static_cast<int>(code), asio::error::get_ssl_category());
  return error_code(err, asio::error::get_ssl_category());
}

// ---- the BIO: reads from the input buffer, writes into the output buffer ----

BIO_METHOD* ServerStream::bioMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tc-proxy buffers");
    BIO_meth_set_read(m, &ServerStream::bioRead);
    BIO_meth_set_write(m, &ServerStream::bioWrite);
    BIO_meth_set_ctrl(m, &ServerStream::bioCtrl);
    return m;
  }();
  return method;
}

int ServerStream::bioRead(BIO* bio, char* out, int len) {
  auto* self = static_cast<ServerStream*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (len <= 0) return 0;
  const std::size_t held = self->inEnd_ - self->inOff_;
  if (held == 0) {
    if (self->inputEnded_) return 0;  // the peer closed
    BIO_set_retry_read(bio);
    return -1;
  }
  const std::size_t n = std::min(held, static_cast<std::size_t>(len));
  std::memcpy(out, self->in_.get() + self->inOff_, n);
  self->inOff_ += n;
  return static_cast<int>(n);
}

int ServerStream::bioWrite(BIO* bio, const char* in, int len) {
  auto* self = static_cast<ServerStream*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (len <= 0) return 0;
  self->out_.append(in, static_cast<std::size_t>(len));
  return len;
}

long ServerStream::bioCtrl(BIO*, int cmd, long, void*) {
  // Records leave with the stream's flush; nothing waits inside the BIO.
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

}  // namespace tc::tls
