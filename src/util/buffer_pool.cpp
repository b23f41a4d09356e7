#include "util/buffer_pool.hpp"

#include <boost/asio/query.hpp>

namespace tc {

asio::execution_context::id BufferPool::id;

BufferPool& BufferPool::of(const asio::any_io_executor& ex) {
  return asio::use_service<BufferPool>(asio::query(ex, asio::execution::context));
}

BufferPool::Lease BufferPool::take() {
  if (free_.empty()) return Lease(*this, std::make_unique_for_overwrite<char[]>(kSize));
  Lease lease(*this, std::move(free_.back()));
  free_.pop_back();
  return lease;
}

void BufferPool::giveBack(std::unique_ptr<char[]> buf) {
  if (free_.size() < kKeep) free_.push_back(std::move(buf));
}

}  // namespace tc
