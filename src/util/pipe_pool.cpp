#include "util/pipe_pool.hpp"

#include <fcntl.h>

#include <utility>

namespace tc {

asio::execution_context::id PipePool::id;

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
