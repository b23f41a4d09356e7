#include "util/block_cache.hpp"

#include <array>
#include <cstdlib>
#include <new>
#include <utility>

namespace tc::blocks {
namespace {

// Sizes round up to a multiple of kGrain; blocks larger than kLargest go straight to malloc.
constexpr std::size_t kGrain = 64;
constexpr std::size_t kLargest = 2048;
constexpr std::size_t kClasses = kLargest / kGrain;
// What a thread may keep: a busy loop's working set of blocks (hundreds of streams in flight),
// not its peak. The loop's HeapTrim frees them once its connections went idle.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kMaxKept = 0;  // every block goes back to malloc, so misuse is reported
#else
constexpr std::size_t kMaxKept = 1024 * 1024;
#endif
constexpr std::size_t kPlainAlign = __STDCPP_DEFAULT_NEW_ALIGNMENT__;

struct Block {
  Block* next;
};

// Trivially destructible, so blocks freed while the thread ends still find it.
struct Lists {
  std::array<Block*, kClasses> head{};
  std::size_t kept = 0;
  bool closed = false;
};
thread_local Lists lists;

void freeKept() noexcept {
  for (Block*& head : lists.head) {
    while (head) std::free(std::exchange(head, head->next));
  }
  lists.kept = 0;
}

// Gives the kept blocks back when the thread ends; blocks freed after that go to free().
struct Closer {
  bool armed = false;
  ~Closer() {
    freeKept();
    lists.closed = true;
  }
};
thread_local Closer closer;

std::size_t classOf(std::size_t size) { return size ? (size - 1) / kGrain : 0; }
std::size_t blockSize(std::size_t c) { return (c + 1) * kGrain; }

}  // namespace

void* allocate(std::size_t size, std::size_t align) {
  void* p = tryAllocate(size, align);
  if (!p) throw std::bad_alloc();
  return p;
}

void* tryAllocate(std::size_t size, std::size_t align) noexcept {
  bool plain = align <= kPlainAlign;
  if (size <= kLargest) {
    std::size_t c = classOf(size);
    size = blockSize(c);  // any request of the class fits any block of it
    if (Block* b = lists.head[c]; b && plain) {
      lists.head[c] = b->next;
      lists.kept -= size;
      return b;
    }
    if (!lists.closed) closer.armed = true;  // the first use on a thread registers the clean-up
  }
  return plain ? std::malloc(size) : std::aligned_alloc(align, (size + align - 1) / align * align);
}

void deallocate(void* block, std::size_t size) noexcept {
  if (size > kLargest || lists.closed) {
    std::free(block);
    return;
  }
  std::size_t c = classOf(size);
  if (lists.kept + blockSize(c) > kMaxKept) {
    std::free(block);
    return;
  }
  // A thread that only frees (posted functions made on others) keeps blocks too: the first
  // kept one registers the clean-up.
  if (lists.kept == 0) closer.armed = true;
  lists.head[c] = ::new (block) Block{lists.head[c]};
  lists.kept += blockSize(c);
}

void release() noexcept { freeKept(); }

}  // namespace tc::blocks
