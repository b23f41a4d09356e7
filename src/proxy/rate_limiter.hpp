#pragma once
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "http/async.hpp"
#include "util/string_map.hpp"

namespace tc {

struct rateBucket {
  std::int64_t count = 0;
  std::chrono::steady_clock::time_point resetAt;
};

// Fixed one-minute windows per key.
class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  // True when the request may pass; every call with limit > 0 counts one request.
  bool Allow(std::string_view key, std::int64_t limit) { return Allow(key, limit, Clock::now()); }
  bool Allow(std::string_view key, std::int64_t limit, Clock::time_point now);
  // Drops buckets whose window ended before now.
  void sweep(Clock::time_point now);
  std::size_t size() const;

 private:
  mutable std::mutex mu;
  StringMap<rateBucket> buckets;
};

// Creates the limiter and starts its sweeper on the given executor.
std::shared_ptr<RateLimiter> NewRateLimiter(asio::any_io_executor ex,
                                            std::chrono::milliseconds sweepInterval);

}  // namespace tc
