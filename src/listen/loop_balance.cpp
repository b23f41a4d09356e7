#include "listen/loop_balance.hpp"

#include <unistd.h>

#include <boost/asio/post.hpp>

namespace tc::listen {
using tcp = asio::ip::tcp;

LoopBalance::LoopBalance(std::size_t loops)
    : loops_(std::make_unique<Loop[]>(loops)), count_(loops) {}

void LoopBalance::join(std::size_t loop, Kind kind, asio::any_io_executor ex, Serve serve) {
  const auto k = static_cast<std::size_t>(kind);
  loops_[loop].targets[k] = Target{std::move(ex), std::move(serve)};
  loops_[loop].joined[k].store(true, std::memory_order_release);
}

void LoopBalance::place(std::size_t loop, Kind kind, tcp::socket sock) {
  const auto k = static_cast<std::size_t>(kind);
  const long own = loops_[loop].open.load(std::memory_order_relaxed);
  std::size_t to = loop;
  long least = own;
  for (std::size_t i = 0; i < count_; ++i) {
    if (i == loop || !loops_[i].joined[k].load(std::memory_order_acquire)) continue;
    const long n = loops_[i].open.load(std::memory_order_relaxed);
    if (n < least) {
      least = n;
      to = i;
    }
  }
  // A hand-over costs the two loops a few syscalls: it pays where one loop holds clearly more,
  // not for every difference of one or two that connections coming and going leave.
  if (own - least <= 1 + own / 16) to = loop;
  Share share(std::shared_ptr<std::atomic<long>>(shared_from_this(), &loops_[to].open));
  Target& target = loops_[to].targets[k];
  if (to == loop) return target.serve(std::move(sock), std::move(share));

  error_code ec;
  const auto protocol = sock.local_endpoint(ec).protocol();
  if (ec) return;  // already reset by the client
  const int fd = sock.release(ec);
  if (ec) return;
  // Registered with the other loop's reactor here; only that loop touches it from now on.
  tcp::socket moved(target.ex);
  moved.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  asio::post(target.ex, [sock = std::move(moved), share = std::move(share),
                         &serve = target.serve]() mutable {
    serve(std::move(sock), std::move(share));
  });
}

}  // namespace tc::listen
