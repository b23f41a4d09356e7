#pragma once
// nghttp2 keeps a frame buffer of one full frame (16 KiB) for a session's whole life, busy or
// idle. Given this allocator, the session's large blocks made while `placing()` holds sit on
// whole pages of their own, and `release()` gives those pages back to the kernel while the
// session has nothing to send: an idle connection then holds none of them. The buffer only ever
// holds a frame being serialised, so a page that comes back zero-filled loses nothing.
#include <nghttp2/nghttp2.h>

#include <cstddef>

namespace tc::http {

class SessionMemory {
 public:
  SessionMemory() = default;
  SessionMemory(const SessionMemory&) = delete;
  SessionMemory& operator=(const SessionMemory&) = delete;

  // For nghttp2_session_server_new3; nghttp2 keeps a copy that points back here.
  nghttp2_mem* mem() { return &mem_; }

  // While the guard lives, large blocks go on pages of their own (session setup only: what
  // nghttp2 allocates later may hold state that must outlive an idle spell).
  class Placing {
   public:
    explicit Placing(SessionMemory& m) : m_(m) { m_.placing_ = true; }
    ~Placing() { m_.placing_ = false; }
    Placing(const Placing&) = delete;
    Placing& operator=(const Placing&) = delete;

   private:
    SessionMemory& m_;
  };

  // Hands the placed block's whole pages back; call only while no frame is being serialised.
  void release() noexcept;
  // The bytes release() would hand back (for tests).
  std::size_t releasable() const noexcept;

 private:
  static void* allocate(std::size_t size, void* self);
  static void deallocate(void* block, void* self);
  static void* allocateZeroed(std::size_t count, std::size_t size, void* self);
  static void* reallocate(void* block, std::size_t size, void* self);

  nghttp2_mem mem_{this, &allocate, &deallocate, &allocateZeroed, &reallocate};
  bool placing_ = false;
  void* placed_ = nullptr;
  std::size_t placedSize_ = 0;
};

}  // namespace tc::http
