#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdint>
#include <thread>

#include "util/block_cache.hpp"

namespace tc::blocks {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kKeeps = false;  // blocks go straight back to malloc under ASan
#else
constexpr bool kKeeps = true;
#endif

// A freed block serves the next request of its size class, and only if it fits.
TEST(BlockCache, AFreedBlockServesOnlyRequestsItCanHold) {
  struct Case {
    std::size_t freed, next;
    bool sameBlock;
  };
  const Case cases[] = {
      {100, 128, true},   // same class: the block was rounded up to hold the largest
      {100, 65, true},
      {64, 64, true},
      {100, 129, false},  // next class up
      {2048, 2048, true},
      {3000, 3000, false},  // too large to keep
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.freed) + " then " + std::to_string(c.next));
    void* first = allocate(c.freed, alignof(std::max_align_t));
    deallocate(first, c.freed);
    void* second = allocate(c.next, alignof(std::max_align_t));
    EXPECT_GE(malloc_usable_size(second), c.next);
    if (kKeeps && c.sameBlock) {
      EXPECT_EQ(second, first);
    }
    deallocate(second, c.next);
  }
}

TEST(BlockCache, OverAlignedBlocksAreAligned) {
  void* plain = allocate(200, alignof(std::max_align_t));
  deallocate(plain, 200);
  void* aligned = allocate(200, 256);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(aligned) % 256, 0u);
  deallocate(aligned, 200);
}

// Blocks kept by a thread that ends are given back; blocks freed on a thread other than the
// one that made them are kept by the freeing thread.
TEST(BlockCache, BlocksOutliveAndCrossThreads) {
  void* made = nullptr;
  std::thread maker([&] {
    made = allocate(300, alignof(std::max_align_t));
    void* kept = allocate(500, alignof(std::max_align_t));
    deallocate(kept, 500);  // still held when the thread ends
  });
  maker.join();
  std::thread freer([&] {
    deallocate(made, 300);
    void* again = allocate(300, alignof(std::max_align_t));
    if (kKeeps) {
      EXPECT_EQ(again, made);
    }
    deallocate(again, 300);
  });
  freer.join();
}

}  // namespace
}  // namespace tc::blocks
