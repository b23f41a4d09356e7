#include "proxy/byte_pump.hpp"

#include <fcntl.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <cerrno>
#include <memory>

#include "http/send_now.hpp"
#include "util/buffer_pool.hpp"
#include "util/loop_service.hpp"
#include "util/pipe_pool.hpp"

namespace tc {
namespace {
using tcp = asio::ip::tcp;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t kStreamBuffer = 32 * 1024;
constexpr std::size_t kSpliceAsk = 1024 * 1024;  // as much as the pipe takes
constexpr unsigned kSpliceFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;

bool wouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK; }

// One direction of a tunnel whose source is a plain TCP socket. `spliceTo` is the
// destination's socket when it is plain TCP as well.
class SocketPump {
 public:
  SocketPump(http::ByteStream& dst, tcp::socket& src, tcp::socket* spliceTo)
      : dst_(dst), src_(src), spliceTo_(spliceTo) {}

  awaitable<void> run() {
    auto ex = co_await asio::this_coro::executor;
    BufferPool& buffers = loopService<BufferPool>(ex);
    PipePool& pipes = loopService<PipePool>(ex);
    error_code ignored;
    src_.native_non_blocking(true, ignored);
    if (spliceTo_) spliceTo_->native_non_blocking(true, ignored);
    while (true) {
      bool more = true;
      if (bulk_ && spliceTo_ && writing_) {
        // A bulk flow waits for readiness (a wait re-arms the descriptor, which a large burst
        // pays for easily) and then splices.
        auto [ec] = co_await src_.async_wait(tcp::socket::wait_read, kAwait);
        if (ec) co_return;
        if (PipePool::Lease pipe = pipes.take())
          more = co_await spliceBurst(pipe);
        else
          more = co_await copyBurst(buffers);
      } else {
        // Small messages: a read into the pump's own few bytes, which Asio skips trying
        // early on a socket it saw drained, then straight on.
        auto [ec, n] = co_await src_.async_read_some(asio::buffer(first_), kAwait);
        if (ec) co_return;
        co_await forward(first_.data(), n);
        if (n == first_.size()) more = co_await copyBurst(buffers);  // more may be waiting
      }
      if (!more) co_return;
    }
  }

 private:
  // Writes bytes on; between plain sockets with one send straight away, which for a message
  // that fits the socket's buffer spares the trip through the event loop an awaited write
  // takes even when it completes at once.
  awaitable<void> forward(const char* data, std::size_t size) {
    if (!writing_) co_return;
    if (spliceTo_) {
      error_code ec;
      const std::size_t sent = http::sendNow(*spliceTo_, {data, size}, ec);
      if (ec) {
        writing_ = false;
        co_return;
      }
      if (sent == size) co_return;
      data += sent;
      size -= sent;
    }
    if ((co_await dst_.write(asio::buffer(data, size))).ec) writing_ = false;
  }

  // Reads until the socket is drained, writing each piece on. A read shorter than the buffer
  // has taken everything the socket held: its next bytes wake the wait again. False once the
  // source ended or failed.
  awaitable<bool> copyBurst(BufferPool& buffers) {
    BufferPool::Lease buf = buffers.take();
    std::size_t total = 0;
    while (true) {
      // Once writes fail the bytes are only consumed: the kernel discards them uncopied.
      const ssize_t n = ::recv(src_.native_handle(), buf.data(), buf.size(),
                               writing_ ? 0 : MSG_TRUNC);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && wouldBlock()) break;
      if (n <= 0) co_return false;
      const auto got = static_cast<std::size_t>(n);
      total += got;
      co_await forward(buf.data(), got);
      if (got < buf.size()) break;
    }
    // A burst that filled the buffer is a bulk flow: the next one goes through a pipe.
    bulk_ = total >= buf.size();
    co_return true;
  }

  // Moves what the socket holds through the pipe until the socket is drained (the pipe's
  // capacity, not the socket, may cut a splice short, so only EAGAIN says drained).
  awaitable<bool> spliceBurst(PipePool::Lease& pipe) {
    const int in = src_.native_handle();
    const int out = spliceTo_->native_handle();
    std::size_t total = 0;
    while (true) {
      const ssize_t n = ::splice(in, nullptr, pipe.writeEnd(), nullptr, kSpliceAsk, kSpliceFlags);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && wouldBlock()) break;
      if (n <= 0) co_return false;
      pipe.held = static_cast<std::size_t>(n);
      total += pipe.held;
      while (pipe.held > 0) {
        const ssize_t m = ::splice(pipe.readEnd(), nullptr, out, nullptr, pipe.held, kSpliceFlags);
        if (m > 0) {
          pipe.held -= static_cast<std::size_t>(m);
          continue;
        }
        if (m < 0 && errno == EINTR) continue;
        if (m < 0 && wouldBlock()) {
          auto [ec] = co_await spliceTo_->async_wait(tcp::socket::wait_write, kAwait);
          if (!ec) continue;
        }
        // The destination failed: the pipe goes with what it holds, and the source's bytes
        // are consumed from here on.
        writing_ = false;
        co_return true;
      }
    }
    bulk_ = total >= BufferPool::kSize;
    co_return true;
  }

  http::ByteStream& dst_;
  tcp::socket& src_;
  tcp::socket* spliceTo_;
  std::array<char, 512> first_;  // a message's first bytes; larger ones go on in a pooled buffer
  bool writing_ = true;           // until a write fails
  bool bulk_ = false;    // the last burst was large: the next one splices when it can
};

// A source with a layer between it and its socket (TLS): its reads need a buffer to wait in.
awaitable<void> pumpStream(http::ByteStream& dst, http::ByteStream& src) {
  auto buf = std::make_unique_for_overwrite<char[]>(kStreamBuffer);
  bool writing = true;
  while (true) {
    auto r = co_await src.readSome(asio::buffer(buf.get(), kStreamBuffer));
    if (r.bytes > 0 && writing && (co_await dst.write(asio::buffer(buf.get(), r.bytes))).ec)
      writing = false;
    if (r.ec) co_return;
  }
}

}  // namespace

awaitable<void> pumpBytes(http::ByteStream& dst, http::ByteStream& src) {
  if (tcp::socket* plain = src.plainSocket()) {
    SocketPump pump(dst, *plain, dst.plainSocket());
    co_await pump.run();
  } else {
    co_await pumpStream(dst, src);
  }
}

}  // namespace tc
