#pragma once
// Small blocks that an event loop frees and takes again at a steady rate — coroutine frames,
// HTTP/2 streams, nghttp2's per-stream blocks — come from a per-thread cache with one free list per size class.
//
// Asio keeps freed frames in a single small array per thread and hands out the first block
// that is big enough. A request's frames differ in size, so a large frame often found only
// smaller blocks, evicted one and went to malloc: three frame allocations in four on the
// HTTP/2 path did. Here a block of a size the thread has freed before never reaches malloc.
#include <boost/asio/detail/thread_info_base.hpp>
#include <boost/version.hpp>

#include <cstddef>

namespace tc::blocks {

void* allocate(std::size_t size, std::size_t align);
// The same, null where the heap has no room (for callers that C code calls).
void* tryAllocate(std::size_t size, std::size_t align) noexcept;
void deallocate(void* block, std::size_t size) noexcept;
// Frees the blocks this thread keeps (a loop whose connections went idle).
void release() noexcept;

// For containers and allocate_shared.
template <class T>
struct Allocator {
  using value_type = T;
  Allocator() = default;
  template <class U>
  Allocator(const Allocator<U>&) noexcept {}  // NOLINT(google-explicit-constructor)
  T* allocate(std::size_t n) { return static_cast<T*>(blocks::allocate(n * sizeof(T), alignof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { blocks::deallocate(p, n * sizeof(T)); }
  friend bool operator==(const Allocator&, const Allocator&) { return true; }
};

}  // namespace tc::blocks

// The hooks replace the recycling Asio 1.81 does for frames and for posted functions: its cache
// for each is an array it searches block by block, and a loop with hundreds of streams in
// flight outruns it. (Operations' handlers keep Asio's cache: thread_info_base calls it by a
// plain overload, which fixes that one before anything here could.) Another Asio version may
// allocate differently: look again before widening this.
#if BOOST_VERSION == 108100 && !defined(BOOST_ASIO_DISABLE_AWAITABLE_FRAME_RECYCLING)
namespace boost::asio::detail {

#define TC_BLOCKS_FOR(Purpose)                                                                \
  template <>                                                                                 \
  inline void* thread_info_base::allocate(thread_info_base::Purpose, thread_info_base*,       \
                                          std::size_t size, std::size_t align) {              \
    return tc::blocks::allocate(size, align);                                                 \
  }                                                                                           \
  template <>                                                                                 \
  inline void thread_info_base::deallocate(thread_info_base::Purpose, thread_info_base*,      \
                                           void* block, std::size_t size) {                   \
    tc::blocks::deallocate(block, size);                                                      \
  }
TC_BLOCKS_FOR(awaitable_frame_tag)
TC_BLOCKS_FOR(executor_function_tag)
#undef TC_BLOCKS_FOR

}  // namespace boost::asio::detail
#endif
