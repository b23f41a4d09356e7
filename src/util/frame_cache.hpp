#pragma once
// Coroutine frames come from a per-thread cache with one free list per size class.
//
// Asio keeps freed frames in a single small array per thread and hands out the first block
// that is big enough. A request's frames differ in size, so a large frame often found only
// smaller blocks, evicted one and went to malloc: three frame allocations in four on the
// HTTP/2 path did. Here a frame of a size the thread has freed before never reaches malloc.
#include <boost/asio/detail/thread_info_base.hpp>
#include <boost/version.hpp>

#include <cstddef>

namespace tc::frames {

void* allocate(std::size_t size, std::size_t align);
void deallocate(void* block, std::size_t size) noexcept;

}  // namespace tc::frames

// The hook replaces the recycling Asio 1.81 does for frames. Another Asio version may
// allocate frames differently: look again before widening this.
#if BOOST_VERSION == 108100 && !defined(BOOST_ASIO_DISABLE_AWAITABLE_FRAME_RECYCLING)
namespace boost::asio::detail {

template <>
inline void* thread_info_base::allocate(thread_info_base::awaitable_frame_tag,
                                        thread_info_base*, std::size_t size, std::size_t align) {
  return tc::frames::allocate(size, align);
}

template <>
inline void thread_info_base::deallocate(thread_info_base::awaitable_frame_tag,
                                         thread_info_base*, void* block, std::size_t size) {
  tc::frames::deallocate(block, size);
}

}  // namespace boost::asio::detail
#endif
