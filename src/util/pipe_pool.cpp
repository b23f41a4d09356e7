#include "util/pipe_pool.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <utility>

namespace tc {

asio::execution_context::id PipePool::id;

PipePool::Pipe::Pipe(Pipe&& o) noexcept
    : r_(std::exchange(o.r_, -1)), w_(std::exchange(o.w_, -1)) {}

PipePool::Pipe& PipePool::Pipe::operator=(Pipe&& o) noexcept {
  if (this != &o) {
    close();
    r_ = std::exchange(o.r_, -1);
    w_ = std::exchange(o.w_, -1);
  }
  return *this;
}

void PipePool::Pipe::close() {
  if (r_ >= 0) ::close(r_);
  if (w_ >= 0) ::close(w_);
  r_ = w_ = -1;
}

PipePool::Lease PipePool::take() {
  if (!free_.empty()) {
    Lease lease(*this, std::move(free_.back()));
    free_.pop_back();
    return lease;
  }
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return Lease(*this, Pipe{});
  return Lease(*this, Pipe(fds[0], fds[1]));
}

void PipePool::giveBack(Pipe pipe) {
  if (free_.size() < kKeep) free_.push_back(std::move(pipe));
}

}  // namespace tc
