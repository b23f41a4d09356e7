#pragma once
// Connections spread evenly over the event loops. Every loop accepts on a SO_REUSEPORT socket
// of its own, and the kernel's hash of each client's address deals the loops random shares:
// of 64 connections one loop often gets 38 and the other 26, and the clients of the fuller one
// wait longer for as long as they stay. So a loop that holds clearly more connections than the
// lightest one (two more, and a sixteenth) hands a connection it accepts over to that one, for
// the connection's life.
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <utility>

#include "util/asio.hpp"

namespace tc::listen {

// Made with std::make_shared: every connection's share holds on to it.
class LoopBalance : public std::enable_shared_from_this<LoopBalance> {
 public:
  enum class Kind { plain, tls };

  // One open connection in its loop's count, from the choice of the loop to the connection's
  // end; it keeps the balance alive. An empty share counts nothing (a listener outside any
  // balance).
  class Share {
   public:
    Share() = default;
    Share(Share&&) noexcept = default;
    Share& operator=(Share&&) = delete;  // a share only ever moves into its connection
    ~Share() {
      if (open_) open_->fetch_sub(1, std::memory_order_relaxed);
    }

   private:
    friend class LoopBalance;
    explicit Share(std::shared_ptr<std::atomic<long>> open) : open_(std::move(open)) {
      open_->fetch_add(1, std::memory_order_relaxed);
    }
    std::shared_ptr<std::atomic<long>> open_;
  };

  // How a loop's listener of one kind serves a connection, on that loop.
  using Serve = std::function<void(asio::ip::tcp::socket, Share)>;

  explicit LoopBalance(std::size_t loops);

  // Called on the loop before its listener of that kind accepts; a loop takes connections
  // of a kind from others only once it has joined for it.
  void join(std::size_t loop, Kind kind, asio::any_io_executor ex, Serve serve);

  // A connection accepted on `loop`: served there, or handed over to the lightest loop.
  void place(std::size_t loop, Kind kind, asio::ip::tcp::socket sock);

  // Open connections counted on the loop (for tests).
  long open(std::size_t loop) const { return loops_[loop].open.load(std::memory_order_relaxed); }

 private:
  struct Target {
    asio::any_io_executor ex;
    Serve serve;
  };
  // Each loop's count on a cache line of its own: every connection's start and end on one
  // loop writes it, and every accept on another reads it.
  struct alignas(64) Loop {
    std::atomic<long> open{0};
    std::atomic<bool> joined[2] = {false, false};  // set once targets[kind] is
    Target targets[2];
  };

  std::unique_ptr<Loop[]> loops_;
  std::size_t count_;
};

}  // namespace tc::listen
