#pragma once
#include <memory>

#include "cluster/cluster.hpp"
#include "proxy/rate_limiter.hpp"

namespace tc::cluster {

// Rate-limit windows counted in Redis, so a location's limit holds for the whole cluster: one
// atomic script per request (INCR, and the 60 s expiry when the window opens), pipelined with
// the other requests of the same event loop. While Redis cannot be reached the local limiter
// counts instead, so serving never stops.
class RedisRateLimiter final : public SharedRateLimiter {
 public:
  RedisRateLimiter(std::shared_ptr<Cluster> cluster, std::shared_ptr<RateLimiter> local)
      : cluster_(std::move(cluster)), local_(std::move(local)) {}

  awaitable<bool> allow(std::string key, std::int64_t limit) override;

 private:
  std::shared_ptr<Cluster> cluster_;
  std::shared_ptr<RateLimiter> local_;
};

}  // namespace tc::cluster
