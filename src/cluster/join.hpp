#pragma once
#include <memory>
#include <optional>
#include <string>

#include "config/settings.hpp"
#include "proxy/rate_limiter.hpp"
#include "tls/shared_certs.hpp"

namespace tc::cluster {

// What cluster mode plugs into the server: the shared limiter (with the local one as its
// fallback) and the shared certificate storage.
struct ClusterParts {
  std::string address;  // "host:port" of Redis, never with the password
  std::shared_ptr<SharedRateLimiter> limiter;
  std::shared_ptr<SharedCertStorage> certificates;
};

// Nullopt and the reason when settings.clusterRedis is not a usable URL. Connects lazily:
// Redis being down at start is not an error.
std::optional<ClusterParts> joinCluster(const Settings& settings,
                                        std::shared_ptr<RateLimiter> localLimiter,
                                        std::string& error);

}  // namespace tc::cluster
