#pragma once
// nghttp2 keeps a frame buffer of one full frame (16 KiB) and a stream map of a page for a
// session's whole life, busy or idle. Given this allocator, the blocks of a page or more made
// while `placing()` holds sit on whole pages of their own (the loop's PageBlocks, off the heap,
// so that a deleted session leaves no hole there), and `release()` gives those pages
// back to the kernel while the session has nothing to send, so that an idle connection holds
// none of them. A page the kernel takes back comes back zero-filled, so release() gives back
// all of the frame buffer (it only ever holds a frame being serialised) but of the other blocks
// only the pages that read all zero: the stream map of a session without streams.
//
// The small blocks nghttp2 makes and frees for every stream (the stream, its outbound frames,
// the copy of an answer's field list) come from the thread's block cache: a burst of streams
// goes well past the C library's own per-thread cache.
#include <nghttp2/nghttp2.h>

#include <array>
#include <cstddef>

#include "util/page_blocks.hpp"

namespace tc::http {

class SessionMemory {
 public:
  explicit SessionMemory(PageBlocks& pages) : pages_(pages) {}
  SessionMemory(const SessionMemory&) = delete;
  SessionMemory& operator=(const SessionMemory&) = delete;

  // For nghttp2_session_server_new3; nghttp2 keeps a copy that points back here.
  nghttp2_mem* mem() { return &mem_; }

  // While the guard lives, large blocks go on pages of their own (session setup only: what
  // nghttp2 allocates later may hold state that must outlive an idle spell).
  class Placing {
   public:
    explicit Placing(SessionMemory& m) : m_(m) {
      m_.placing_ = true;
      m_.setupBytes_ = 0;
    }
    ~Placing() { m_.placing_ = false; }
    Placing(const Placing&) = delete;
    Placing& operator=(const Placing&) = delete;

   private:
    SessionMemory& m_;
  };

  // Hands pages of the placed blocks back; call only while no frame is being serialised.
  void release() noexcept;
  // What nghttp2 asked for while placing last: its session's own state.
  std::size_t setupBytes() const noexcept { return setupBytes_; }
  // The bytes of the placed blocks, and those of them in memory now (for tests).
  std::size_t placed() const noexcept;
  std::size_t resident() const noexcept;

 private:
  static void* allocate(std::size_t size, void* self);
  static void deallocate(void* block, void* self);
  static void* allocateZeroed(std::size_t count, std::size_t size, void* self);
  static void* reallocate(void* block, std::size_t size, void* self);
  // Stops tracking `block`; true when it was one of the placed ones (then freed with it).
  bool forget(void* block) noexcept;

  struct Block {
    PageBlocks::Block pages;  // empty: a free slot
    std::size_t size = 0;     // whole pages
    bool scratch = false;     // the frame buffer: its bytes need not survive a release
  };
  // The placed block that starts at `block`, or null.
  Block* find(const void* block) noexcept;

  // Before every block from the block cache: its size, which nghttp2's free does not say.
  // Sixteen bytes keep malloc's alignment.
  struct alignas(16) Header {
    std::size_t size;
  };
  static void* fromCache(std::size_t size) noexcept;
  static void toCache(void* block) noexcept;
  static Header* headerOf(void* block) noexcept { return static_cast<Header*>(block) - 1; }

  PageBlocks& pages_;
  nghttp2_mem mem_{this, &allocate, &deallocate, &allocateZeroed, &reallocate};
  bool placing_ = false;
  std::size_t setupBytes_ = 0;
  std::array<Block, 4> blocks_{};
};

}  // namespace tc::http
