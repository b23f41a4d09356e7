#include "http/h2_session_memory.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "util/block_cache.hpp"

namespace tc::http {

namespace {

// nghttp2 makes one block this large at setup, its frame buffer (the stream map is a page).
constexpr std::size_t kScratchMin = 16 * 1024;

std::size_t pageSize() {
  static const auto size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

bool allZero(const unsigned char* page, std::size_t size) {
  std::uint64_t any = 0;
  for (std::size_t i = 0; i < size; i += sizeof any) {
    std::uint64_t word;
    std::memcpy(&word, page + i, sizeof word);
    any |= word;
  }
  return any == 0;
}

// Gives back pages [from, to) of a block, if any.
void giveBack(unsigned char* start, std::size_t from, std::size_t to) {
  if (to > from) ::madvise(start + from, to - from, MADV_DONTNEED);
}

// Calls each(offset, inMemory) for every page of a block.
template <class Each>
void eachPage(unsigned char* start, std::size_t size, Each each) {
  const std::size_t page = pageSize();
  std::array<unsigned char, 8> in{};
  for (std::size_t off = 0; off < size; off += page * in.size()) {
    const std::size_t len = std::min(size - off, page * in.size());
    if (::mincore(start + off, len, in.data()) != 0) in.fill(1);  // unknown: as if in memory
    for (std::size_t i = 0; i < len / page; ++i) each(off + i * page, (in[i] & 1) != 0);
  }
}

}  // namespace

void* SessionMemory::fromCache(std::size_t size) noexcept {
  auto* h = static_cast<Header*>(blocks::tryAllocate(sizeof(Header) + size, alignof(Header)));
  if (!h) return nullptr;
  h->size = size;
  return h + 1;
}

void SessionMemory::toCache(void* block) noexcept {
  Header* h = headerOf(block);
  blocks::deallocate(h, sizeof(Header) + h->size);
}

void* SessionMemory::allocate(std::size_t size, void* user) {
  auto* self = static_cast<SessionMemory*>(user);
  const std::size_t page = pageSize();
  if (self->placing_) self->setupBytes_ += size;
  if (!self->placing_ || size < page || size > PageBlocks::kSize) return fromCache(size);
  Block* slot = self->find(nullptr);
  if (!slot) return fromCache(size);
  // Whole pages: no other block shares one, so every page of it can go.
  *slot = Block{self->pages_.take(size), (size + page - 1) / page * page, size >= kScratchMin};
  return slot->pages.get();
}

SessionMemory::Block* SessionMemory::find(const void* block) noexcept {
  for (auto& b : blocks_)
    if (b.pages.get() == block) return &b;
  return nullptr;
}

bool SessionMemory::forget(void* block) noexcept {
  Block* b = find(block);
  if (b) *b = Block{};
  return b != nullptr;
}

void SessionMemory::deallocate(void* block, void* user) {
  if (block && !static_cast<SessionMemory*>(user)->forget(block)) toCache(block);
}

void* SessionMemory::allocateZeroed(std::size_t count, std::size_t size, void* user) {
  if (size != 0 && count > static_cast<std::size_t>(-1) / size) return nullptr;
  void* block = allocate(count * size, user);
  if (block) std::memset(block, 0, count * size);
  return block;
}

void* SessionMemory::reallocate(void* block, std::size_t size, void* user) {
  // nghttp2 makes its buffers by growing nothing; a placed block that grew would move to the
  // cache.
  auto* self = static_cast<SessionMemory*>(user);
  if (!block) return allocate(size, user);
  Block* placed = self->find(block);
  const std::size_t had = placed ? placed->size : headerOf(block)->size;
  if (!placed && size <= had) return block;  // room enough: the header keeps the size it has
  void* moved = fromCache(size);
  if (!moved) return nullptr;  // the old block stays, as realloc leaves it
  std::memcpy(moved, block, std::min(size, had));
  if (placed) *placed = Block{};
  else toCache(block);
  return moved;
}

std::size_t SessionMemory::placed() const noexcept {
  std::size_t n = 0;
  for (const auto& b : blocks_) n += b.size;
  return n;
}

std::size_t SessionMemory::resident() const noexcept {
  std::size_t n = 0;
  for (const auto& b : blocks_) {
    if (b.pages)
      eachPage(b.pages.bytes(), b.size, [&n](std::size_t, bool in) {
        if (in) n += pageSize();
      });
  }
  return n;
}

void SessionMemory::release() noexcept {
  const std::size_t page = pageSize();
  for (const auto& b : blocks_) {
    unsigned char* start = b.pages.bytes();
    if (!start) continue;
    // The kernel drops the pages; the next write there faults in zeroed ones.
    if (b.scratch) {
      giveBack(start, 0, b.size);
      continue;
    }
    // Runs of zero pages go. A page not in memory is left unread: reading would map it again.
    std::size_t run = 0;  // where the current run of zero pages starts
    eachPage(start, b.size, [&](std::size_t at, bool in) {
      if (in && !allZero(start + at, page)) {
        giveBack(start, run, at);
        run = at + page;
      }
    });
    giveBack(start, run, b.size);
  }
}

}  // namespace tc::http
