/*
 * Lends buffers last in, first out, allocating when none is free.
 */
#include "util/buffer_pool.hpp"

namespace tc {

asio::execution_context::id BufferPool::id;

BufferPool::Lease BufferPool::take() {
  if (free_.empty()) return Lease(*this, std::make_unique_for_overwrite<char[]>(kSize));
  Lease lease(*this, std::move(free_.back()));
  free_.pop_back();
  return lease;
}

void BufferPool::giveBack(std::unique_ptr<char[]> buf) {
  // At kKeep, buf is freed on return; below it, push_back stays within the reserved room.
  if (free_.size() < kKeep) free_.push_back(std::move(buf));
}

}  // namespace tc
