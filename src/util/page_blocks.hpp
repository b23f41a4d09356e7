#pragma once
// A connection's large buffers (TLS records on their way in and out, an HTTP/2 read) live
// while it is busy and go when it idles. Taken from the heap, each left a hole among the small
// objects that connections keep for their whole life, and the heap cannot give back the pages
// such a hole shares with them: with thousands of idle connections, about a page each stayed
// in memory. Here those buffers sit on slabs of their own, whole pages each, and the pages of
// the free ones go back to the system when the loop trims its heap (HeapTrim).
//
// One per event loop; used only on its thread: no lock.
#include <boost/asio/execution_context.hpp>

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "util/asio.hpp"
#include "util/heap_trim.hpp"

namespace tc {

class PageBlocks : public asio::execution_context::service {
 public:
  using key_type = PageBlocks;
  static asio::execution_context::id id;
  static constexpr std::size_t kSize = 20 * 1024;  // a TLS record with room to spare

  // Bytes of one buffer: a block from the slabs when it fits one, else from the heap.
  class Block {
   public:
    Block() = default;
    Block(Block&& o) noexcept { *this = std::move(o); }
    Block& operator=(Block&& o) noexcept {
      if (this != &o) {
        reset();
        pool_ = std::exchange(o.pool_, nullptr);
        data_ = std::exchange(o.data_, nullptr);
        heap_ = std::move(o.heap_);
      }
      return *this;
    }
    ~Block() { reset(); }
    void reset() noexcept;
    char* get() const { return data_; }
    unsigned char* bytes() const { return reinterpret_cast<unsigned char*>(data_); }
    explicit operator bool() const { return data_ != nullptr; }

   private:
    friend class PageBlocks;
    Block(PageBlocks& pool, char* data) : pool_(&pool), data_(data) {}
    explicit Block(std::unique_ptr<char[]> heap) : data_(heap.get()), heap_(std::move(heap)) {}
    PageBlocks* pool_ = nullptr;  // the slab block's owner, or null
    char* data_ = nullptr;
    std::unique_ptr<char[]> heap_;  // a buffer larger than a block
  };

  explicit PageBlocks(asio::execution_context& ctx);
  ~PageBlocks() override;

  Block take(std::size_t size);
  // Hands the pages of the free blocks back; they come back zero-filled when next taken.
  void release() noexcept;
  // Free blocks whose pages are still in memory (for tests).
  std::size_t resident() const noexcept { return free_.size(); }

 private:
  void shutdown() override {}
  void giveBack(char* block) noexcept;

  HeapTrim& heapTrim_;
  std::vector<char*> slabs_;     // each kSlab bytes
  std::vector<char*> free_;      // in memory: taken first
  std::vector<char*> released_;  // pages given back
};

}  // namespace tc
