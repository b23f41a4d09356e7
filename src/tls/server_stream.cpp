#include "tls/server_stream.hpp"

#include <openssl/err.h>
#include <sys/socket.h>

#include <boost/asio/ssl/error.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <span>
#include <string_view>
#include <utility>

#include "util/loop_service.hpp"
#include "util/text.hpp"

namespace tc::tls {

namespace {

// A socket read: a full record and its header.
constexpr std::size_t kReadSize = 16 * 1024 + 512;
// Pieces below this are gathered into one record (a head and a short body, a chunk's size line).
constexpr std::size_t kSmallPiece = 4096;
constexpr std::size_t kRecord = 16 * 1024;
static_assert(kReadSize >= RecordLayer::kMaxRecord, "a whole record fits in the input buffer");

error_code systemError(int err) { return error_code(err, boost::system::system_category()); }

bool hexDecode(std::string_view hex, RecordLayer::Secret& out) {
  if (hex.size() % 2 != 0 || hex.size() / 2 > out.bytes.size()) return false;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = hexValue(hex[i]), lo = hexValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.bytes[i / 2] = static_cast<unsigned char>(hi << 4 | lo);
  }
  out.size = hex.size() / 2;
  return true;
}

// SSL_get_error reads this thread's error queue, so a call starts with it empty. Clearing walks
// (and frees) every slot of the queue; looking first costs a fraction of that in the usual case
// of a queue already empty.
void clearErrors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

}  // namespace

ServerStream::ServerStream(asio::ip::tcp::socket sock, asio::ssl::context& ctx)
    : sock_(std::move(sock)),
      ssl_(SSL_new(ctx.native_handle())),
      blocks_(loopService<PageBlocks>(sock_.get_executor())) {
  BIO* bio = ssl_ ? BIO_new(bioMethod()) : nullptr;
  if (!bio) throw std::bad_alloc();
  BIO_set_data(bio, this);
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl_.get(), bio, bio);
  SSL_set_accept_state(ssl_.get());
  SSL_set_app_data(ssl_.get(), this);
  if (SSL_CTX_get_keylog_callback(ctx.native_handle()) == &ServerStream::keyLog) {
    capture_ = std::make_unique<Capture>();
    // Record by record, so that what follows the client's Finished stays here, unopened, for
    // the record layer.
    SSL_set_read_ahead(ssl_.get(), 0);
  } else {
    // OpenSSL takes all that was received in one call instead of a header and then a body.
    SSL_set_read_ahead(ssl_.get(), 1);
  }
  error_code ec;
  sock_.native_non_blocking(true, ec);  // flush() sends without blocking
}

ServerStream::~ServerStream() = default;

ServerStream::Capture::~Capture() {
  OPENSSL_cleanse(peer.bytes.data(), peer.bytes.size());
  OPENSSL_cleanse(own.bytes.data(), own.bytes.size());
}

void ServerStream::Capture::wrote(const unsigned char* p, std::size_t n) {
  while (n > 0) {
    if (counting && betweenRecords()) last.clear();
    std::size_t take = 1;
    if (bodyLeft > 0) {
      take = std::min(n, bodyLeft);
      bodyLeft -= take;
    } else if (head[headSize++] = *p; headSize == head.size()) {
      bodyLeft = RecordLayer::recordSize(head.data()) - RecordLayer::kHeader;
      headSize = 0;
      if (counting) ++sealed;
    }
    if (counting) last.append(reinterpret_cast<const char*>(p), take);
    p += take;
    n -= take;
  }
}

void ServerStream::enableRecordLayer(SSL_CTX* ctx) {
  SSL_CTX_set_keylog_callback(ctx, &ServerStream::keyLog);
}

void ServerStream::keyLog(const SSL* ssl, const char* line) {
  auto* self = static_cast<ServerStream*>(SSL_get_app_data(ssl));
  if (!self || !self->capture_) return;
  Capture& c = *self->capture_;
  // "LABEL <client random> <secret>", all hex after the label.
  const std::string_view text(line);
  const std::string_view label = text.substr(0, text.find(' '));
  const std::string_view secret = text.substr(text.rfind(' ') + 1);
  if (label == "CLIENT_TRAFFIC_SECRET_0") {
    (void)hexDecode(secret, c.peer);
  } else if (label == "SERVER_TRAFFIC_SECRET_0" && hexDecode(secret, c.own)) {
    c.counting = true;
    c.aligned = c.betweenRecords();
    c.sealed = 0;
  }
}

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
  if (ssl_) (void)SSL_free_buffers(ssl_.get());
  if (records_) records_->releaseCiphers();
  if (outSent_ == outSize_) {
    out_.reset();
    outCapacity_ = outSize_ = outSent_ = 0;
  }
  if (!reading_ && inOff_ == inEnd_ && plainOff_ == plainEnd_) {
    in_.reset();
    inSize_ = inOff_ = inEnd_ = plainOff_ = plainEnd_ = 0;
  }
}

unsigned char* ServerStream::outputRoom(std::size_t n) {
  if (outSize_ + n > outCapacity_) {
    // Only the unsent part moves.
    const std::size_t held = outSize_ - outSent_;
    // A slab block is whole however little was asked of it.
    const std::size_t capacity = std::max({held + n, outCapacity_ * 2, PageBlocks::kSize});
    PageBlocks::Block grown = blocks_.take(capacity);
    if (held > 0) std::memcpy(grown.get(), out_.get() + outSent_, held);
    out_ = std::move(grown);
    outCapacity_ = capacity;
    outSize_ = held;
    outSent_ = 0;
  }
  return out_.bytes() + outSize_;
}

asio::mutable_buffer ServerStream::inputRoom() {
  if (!in_) {
    in_ = blocks_.take(kReadSize);
    inSize_ = kReadSize;
  }
  // What is left is the start of a record (OpenSSL takes every byte before it asks for more):
  // it moves to the front, so that the whole record fits.
  std::memmove(in_.get(), in_.get() + inOff_, inEnd_ - inOff_);
  inEnd_ -= inOff_;
  inOff_ = 0;
  plainOff_ = plainEnd_ = 0;  // asked for only once the reader has taken the plaintext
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
  in_ = blocks_.take(inSize_);
  std::memcpy(in_.get(), bytes.data(), bytes.size());
  inOff_ = 0;
  inEnd_ = bytes.size();
}

ServerStream::Step ServerStream::handshakeStep() {
  clearErrors();
  const int r = SSL_do_handshake(ssl_.get());
  if (r == 1) {
    handOver();
    return flush();
  }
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
  if (records_) return closeRecords();
  if (!(SSL_get_shutdown(ssl_.get()) & SSL_SENT_SHUTDOWN)) {
    clearErrors();
    (void)SSL_shutdown(ssl_.get());
  }
  return flush();
}

ServerStream::Step ServerStream::readStep(asio::mutable_buffer buf) {
  if (buf.size() == 0) return {};
  if (records_) return openRecords(buf);
  // OpenSSL could only say it wants more: spare it the attempt.
  if (inputDrained()) return {Want::read, {}, 0};
  clearErrors();
  std::size_t n = 0;
  const int r = SSL_read_ex(ssl_.get(), buf.data(), buf.size(), &n);
  // Reading may leave records to send (a key update's answer, an alert); they go now if the
  // socket takes them, else with the next write.
  if (r == 1) {
    if (outSent_ < outSize_) (void)flush();
    return {Want::nothing, {}, n};
  }
  const int err = SSL_get_error(ssl_.get(), r);
  if (outSent_ < outSize_) (void)flush();
  if (err == SSL_ERROR_WANT_READ) return {Want::read, {}, 0};
  if (err == SSL_ERROR_ZERO_RETURN) return {Want::nothing, asio::error::eof, 0};
  return {Want::nothing, failure(r), 0};
}

bool ServerStream::inputDrained() const {
  return inOff_ == inEnd_ && !inputEnded_ && !failed_ && outSent_ == outSize_ &&
         SSL_is_init_finished(ssl_.get()) && SSL_has_pending(ssl_.get()) == 0 &&
         !(SSL_get_shutdown(ssl_.get()) & SSL_RECEIVED_SHUTDOWN);
}

ServerStream::Step ServerStream::encrypt(const Pieces& pieces) {
  if (records_) return sealRecords(pieces);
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
  while (outSent_ < outSize_) {
    const ssize_t n = ::send(sock_.native_handle(), out_.get() + outSent_, outSize_ - outSent_,
                             MSG_NOSIGNAL);
    if (n > 0) {
      outSent_ += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {Want::write, {}, 0};
    return {Want::nothing, n < 0 ? systemError(errno) : error_code(asio::error::broken_pipe), 0};
  }
  outSize_ = outSent_ = 0;  // keeps its room while the connection is busy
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
  const auto n = static_cast<std::size_t>(len);
  std::memcpy(self->outputRoom(n), in, n);
  self->commit(n);
  if (self->capture_) self->capture_->wrote(reinterpret_cast<const unsigned char*>(in), n);
  return len;
}

long ServerStream::bioCtrl(BIO*, int cmd, long, void*) {
  // Records leave with the stream's flush; nothing waits inside the BIO.
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

}  // namespace tc::tls
