#include "util/page_blocks.hpp"

#include <sys/mman.h>

namespace tc {
namespace {
constexpr std::size_t kSlab = 64 * PageBlocks::kSize;  // 1.25 MiB of address space a slab
}  // namespace

asio::execution_context::id PageBlocks::id;

PageBlocks::PageBlocks(asio::execution_context& ctx)
    : asio::execution_context::service(ctx), heapTrim_(asio::use_service<HeapTrim>(ctx)) {}

PageBlocks::~PageBlocks() {
  for (char* slab : slabs_) ::munmap(slab, kSlab);
}

PageBlocks::Block PageBlocks::take(std::size_t size) {
  if (size > kSize) return Block(std::make_unique_for_overwrite<char[]>(size));
  if (free_.empty() && released_.empty()) {
    // Address space only: a page is in memory once written.
    void* start = ::mmap(nullptr, kSlab, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (start == MAP_FAILED) return Block(std::make_unique_for_overwrite<char[]>(size));
    slabs_.push_back(static_cast<char*>(start));
    // Every block fits either list: giving back and releasing never allocate.
    const std::size_t blocks = slabs_.size() * (kSlab / kSize);
    free_.reserve(blocks);
    released_.reserve(blocks);
    for (std::size_t off = kSlab; off > 0; off -= kSize)
      released_.push_back(static_cast<char*>(start) + off - kSize);
  }
  std::vector<char*>& from = free_.empty() ? released_ : free_;
  char* block = from.back();
  from.pop_back();
  return Block(*this, block);
}

void PageBlocks::giveBack(char* block) noexcept {
  free_.push_back(block);
  heapTrim_.released(kSize);
}

void PageBlocks::release() noexcept {
  for (char* block : free_) {
    ::madvise(block, kSize, MADV_DONTNEED);
    released_.push_back(block);
  }
  free_.clear();
}

void PageBlocks::Block::reset() noexcept {
  if (data_ == nullptr) return;
  if (pool_) pool_->giveBack(data_);
  heap_.reset();
  pool_ = nullptr;
  data_ = nullptr;
}

}  // namespace tc
