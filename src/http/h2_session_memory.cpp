#include "http/h2_session_memory.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace tc::http {

namespace {

// Smaller blocks are not worth a page of their own.
constexpr std::size_t kPlacedMin = 16 * 1024;

std::size_t pageSize() {
  static const auto size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

}  // namespace

void* SessionMemory::allocate(std::size_t size, void* user) {
  auto* self = static_cast<SessionMemory*>(user);
  if (!self->placing_ || size < kPlacedMin || self->placed_) return std::malloc(size);
  // Whole pages: no other block shares one, so every page of it can go.
  const std::size_t page = pageSize();
  const std::size_t rounded = (size + page - 1) / page * page;
  void* block = std::aligned_alloc(page, rounded);
  if (block) {
    self->placed_ = block;
    self->placedSize_ = rounded;
  }
  return block;
}

void SessionMemory::deallocate(void* block, void* user) {
  auto* self = static_cast<SessionMemory*>(user);
  if (block && block == self->placed_) self->placed_ = nullptr;
  std::free(block);
}

void* SessionMemory::allocateZeroed(std::size_t count, std::size_t size, void* user) {
  if (size != 0 && count > static_cast<std::size_t>(-1) / size) return nullptr;
  void* block = allocate(count * size, user);
  if (block) std::memset(block, 0, count * size);
  return block;
}

void* SessionMemory::reallocate(void* block, std::size_t size, void* user) {
  // nghttp2 makes its buffers by growing nothing.
  if (!block) return allocate(size, user);
  auto* self = static_cast<SessionMemory*>(user);
  if (block == self->placed_) self->placed_ = nullptr;  // no longer on pages of its own
  return std::realloc(block, size);
}

std::size_t SessionMemory::releasable() const noexcept {
  return placed_ ? placedSize_ : 0;
}

void SessionMemory::release() noexcept {
  const std::size_t n = releasable();
  // The kernel drops the pages; the next frame written there faults in zeroed ones.
  if (n > 0) ::madvise(placed_, n, MADV_DONTNEED);
}

}  // namespace tc::http
