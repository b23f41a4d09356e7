/*
 * Counts requests per key in fixed windows, pairing a map for lookup with a list in opening order
 * for eviction. Allow opens, restarts or counts a window, and the periodic sweep drops ended ones.
 * Both change map and list under one mutex, so each window keeps exactly one list entry.
 */
#include "proxy/rate_limiter.hpp"

#include <algorithm>

#include "util/sweeper.hpp"

namespace tc {
namespace {
constexpr std::chrono::seconds windowLength{60};
}

// At least 1: with 0, an empty table would count as full and Allow would read the front of an
// empty list.
RateLimiter::RateLimiter(std::size_t maxWindows) : maxWindows(std::max<std::size_t>(maxWindows, 1)) {}

bool RateLimiter::Allow(std::string_view key, std::int64_t limit, Clock::time_point now) {
  // A non-positive limit means "no limit": nothing is locked or recorded.
  if (limit <= 0) return true;
  std::lock_guard lock(mu);
  auto it = buckets.find(key);
  if (it == buckets.end()) {
    if (buckets.size() >= maxWindows) {
      // Full: the oldest window goes, in constant time.
      buckets.erase(*openOrder.front());
      // Popped after the erase, which still reads the key through this pointer.
      openOrder.pop_front();
    }
    it = buckets.emplace(std::string(key), window{rateBucket{1, now + windowLength}, {}}).first;
    it->second.opened = openOrder.insert(openOrder.end(), &it->first);
    return true;
  }
  window& w = it->second;
  // A request at exactly resetAt still belongs to the old window.
  if (now > w.bucket.resetAt) {
    w.bucket = rateBucket{1, now + windowLength};
    // Moves the entry to the newest end; splice keeps w.opened valid.
    openOrder.splice(openOrder.end(), openOrder, w.opened);
    return true;
  }
  ++w.bucket.count;
  // Refused requests count too: with limit 3, the fourth makes count 4 and fails.
  return w.bucket.count <= limit;
}

void RateLimiter::sweep(Clock::time_point now) {
  std::lock_guard lock(mu);
  std::erase_if(buckets, [&](const auto& kv) {
    if (!(now > kv.second.bucket.resetAt)) return false;
    // Unlinked first, while the node holding the iterator still exists.
    openOrder.erase(kv.second.opened);
    return true;
  });
}

std::size_t RateLimiter::size() const {
  std::lock_guard lock(mu);
  return buckets.size();
}

std::shared_ptr<RateLimiter> NewRateLimiter(asio::any_io_executor ex,
                                            std::chrono::milliseconds sweepInterval,
                                            std::size_t maxWindows) {
  auto limiter = std::make_shared<RateLimiter>(maxWindows);
  startSweeper<RateLimiter>(std::move(ex), limiter, sweepInterval);
  return limiter;
}

}  // namespace tc
