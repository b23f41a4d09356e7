#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>

#include <cstddef>
#include <memory>
#include <vector>

#include "util/asio.hpp"

namespace tc {

// Scratch buffers of one event loop for copying bodies. Every relayed answer needs one; taking
// it from a short free list spares the allocator's large-block path, and the heap trimming that
// freeing such blocks sets off, on every request. Used only on its loop's thread: no lock.
class BufferPool : public asio::execution_context::service {
 public:
  using key_type = BufferPool;
  static asio::execution_context::id id;
  static constexpr std::size_t kSize = 64 * 1024;

  // One buffer of kSize bytes, back on the free list when the lease ends.
  class Lease {
   public:
    Lease(BufferPool& pool, std::unique_ptr<char[]> buf) : pool_(&pool), buf_(std::move(buf)) {}
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&&) noexcept = delete;
    ~Lease() {
      if (buf_) pool_->giveBack(std::move(buf_));
    }
    char* data() const { return buf_.get(); }
    static constexpr std::size_t size() { return kSize; }

   private:
    BufferPool* pool_;
    std::unique_ptr<char[]> buf_;
  };

  explicit BufferPool(asio::execution_context& ctx) : asio::execution_context::service(ctx) {
    free_.reserve(kKeep);
  }

  Lease take();

 private:
  // Enough for the answers a loop relays at once under steady load; a burst beyond it
  // allocates and frees as before.
  static constexpr std::size_t kKeep = 64;
  void giveBack(std::unique_ptr<char[]> buf);
  void shutdown() override {}

  std::vector<std::unique_ptr<char[]>> free_;
};

}  // namespace tc
