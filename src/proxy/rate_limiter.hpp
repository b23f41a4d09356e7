#pragma once
#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "http/async.hpp"
#include "util/string_map.hpp"

namespace tc {

struct rateBucket {
  std::int64_t count = 0;
  std::chrono::steady_clock::time_point resetAt;
};

// Fixed one-minute windows per key. The table holds at most maxWindows windows: a new key
// beyond that drops the window opened longest ago, so hostile keys cannot grow it without end.
class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t defaultMaxWindows = 1'000'000;

  explicit RateLimiter(std::size_t maxWindows = defaultMaxWindows);

  // True when the request may pass; every call with limit > 0 counts one request.
  bool Allow(std::string_view key, std::int64_t limit) { return Allow(key, limit, Clock::now()); }
  bool Allow(std::string_view key, std::int64_t limit, Clock::time_point now);
  // Drops buckets whose window ended before now.
  void sweep(Clock::time_point now);
  std::size_t size() const;

 private:
  // Keys in the order their windows opened, oldest first; they point at the map's own keys,
  // which stay put while their node lives.
  using OpenOrder = std::list<const std::string*>;
  struct window {
    rateBucket bucket;
    OpenOrder::iterator opened;
  };

  mutable std::mutex mu;
  StringMap<window> buckets;
  OpenOrder openOrder;
  std::size_t maxWindows;
};

// Windows shared by several instances (cluster mode). Same contract as RateLimiter::Allow,
// but asynchronous: the count lives on another host.
class SharedRateLimiter {
 public:
  virtual ~SharedRateLimiter() = default;
  virtual awaitable<bool> allow(std::string key, std::int64_t limit) = 0;
};

// Creates the limiter and starts its sweeper on the given executor.
std::shared_ptr<RateLimiter> NewRateLimiter(asio::any_io_executor ex,
                                            std::chrono::milliseconds sweepInterval,
                                            std::size_t maxWindows);

}  // namespace tc
