#pragma once
// What an idle connection lets go of goes back to the heap's free lists, not to the system:
// glibc gives back only the top of a heap. Once enough was let go on a loop, the loop has the
// allocator return the free pages (malloc_trim), and its PageBlocks theirs, at most once every
// kEvery, so that a server whose connections went idle holds what they hold, not what they
// held at their busiest.
// A trim walks the heap (milliseconds for a heap of some hundred megabytes), hence the bounds.
#include <boost/asio/execution_context.hpp>

#include <chrono>
#include <cstddef>

#include "util/asio.hpp"
#include "util/deadline.hpp"

namespace tc {

class HeapTrim : public asio::execution_context::service {
 public:
  using key_type = HeapTrim;
  static asio::execution_context::id id;
  // Bytes let go before a trim is worth it: small enough that what the last connections to go
  // idle let go is not left out for long, as it would be if they fell short of a larger bound.
  static constexpr std::size_t kAfter = 1 << 20;
  static constexpr std::chrono::seconds kEvery{1};

  explicit HeapTrim(asio::execution_context& ctx);

  // `bytes` went back to the heap for good: state a connection no longer keeps.
  void released(std::size_t bytes);

 private:
  void shutdown() override {}
  void trim();

  Deadline due_;  // armed while a trim is due
  std::size_t pending_ = 0;
};

}  // namespace tc
