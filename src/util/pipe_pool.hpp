#pragma once
#include <boost/asio/execution_context.hpp>

#include <cstddef>
#include <vector>

#include "util/asio.hpp"
#include "util/os_file.hpp"

namespace tc {

// Kernel pipes of one event loop, for moving bytes between two sockets with splice(2). A
// tunnel holds one only while bytes pass through it, so an idle tunnel costs no pipe and no
// descriptors beyond its sockets. Used only on its loop's thread: no lock.
class PipePool : public asio::execution_context::service {
 public:
  using key_type = PipePool;
  static asio::execution_context::id id;

  // A pipe's two ends, closed with it.
  class Pipe {
   public:
    Pipe() = default;
    Pipe(int readEnd, int writeEnd) : r_(readEnd), w_(writeEnd) {}
    explicit operator bool() const { return r_.get() >= 0; }
    int readEnd() const { return r_.get(); }
    int writeEnd() const { return w_.get(); }

   private:
    UniqueFd r_{-1};
    UniqueFd w_{-1};
  };

  // One pipe while the lease lasts. Bytes spliced into it and not yet out are counted in
  // `held`: a pipe that still holds some is closed instead of going back to the free list.
  class Lease {
   public:
    Lease(PipePool& pool, Pipe pipe) : pool_(&pool), pipe_(std::move(pipe)) {}
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&&) noexcept = delete;
    ~Lease() {
      if (pipe_ && held == 0) pool_->giveBack(std::move(pipe_));
    }
    explicit operator bool() const { return static_cast<bool>(pipe_); }
    int readEnd() const { return pipe_.readEnd(); }
    int writeEnd() const { return pipe_.writeEnd(); }
    std::size_t held = 0;

   private:
    PipePool* pool_;
    Pipe pipe_;
  };

  explicit PipePool(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  // An empty pipe; an invalid lease when the system refuses a new one (out of descriptors),
  // and the caller copies instead.
  Lease take();

 private:
  // Enough for the tunnels of a loop that move bytes at the same moment; beyond it a pipe is
  // made and closed per burst.
  static constexpr std::size_t kKeep = 32;
  void giveBack(Pipe pipe);
  void shutdown() override { free_.clear(); }

  std::vector<Pipe> free_;
};

}  // namespace tc
