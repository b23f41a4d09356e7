#include "proxy/rate_limiter.hpp"

#include "util/sweeper.hpp"

namespace tc {
namespace {
constexpr std::chrono::seconds window{60};
}

bool RateLimiter::Allow(std::string_view key, std::int64_t limit, Clock::time_point now) {
  // A non-positive limit means "no limit": nothing is locked or recorded.
  if (limit <= 0) return true;
  std::lock_guard lock(mu);
  auto it = buckets.find(key);
  if (it == buckets.end()) {
    buckets.emplace(std::string(key), rateBucket{1, now + window});
    return true;
  }
  rateBucket& b = it->second;
  // A request at exactly resetAt still belongs to the old window.
  if (now > b.resetAt) {
    b = rateBucket{1, now + window};
    return true;
  }
  ++b.count;
  return b.count <= limit;
}

void RateLimiter::sweep(Clock::time_point now) {
  std::lock_guard lock(mu);
  std::erase_if(buckets, [now](const auto& kv) { return now > kv.second.resetAt; });
}

std::size_t RateLimiter::size() const {
  std::lock_guard lock(mu);
  return buckets.size();
}

std::shared_ptr<RateLimiter> NewRateLimiter(asio::any_io_executor ex,
                                            std::chrono::milliseconds sweepInterval) {
  auto limiter = std::make_shared<RateLimiter>();
  startSweeper<RateLimiter>(std::move(ex), limiter, sweepInterval);
  return limiter;
}

}  // namespace tc
