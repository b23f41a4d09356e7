/*
 * Turns the cluster settings into a rate limiter and a certificate store that share one Cluster,
 * and so one Redis connection per loop.
 */
#include "cluster/join.hpp"

#include "cluster/redis_cert_storage.hpp"
#include "cluster/shared_limiter.hpp"

namespace tc::cluster {

std::optional<ClusterParts> joinCluster(const Settings& settings,
                                        std::shared_ptr<RateLimiter> localLimiter,
                                        std::string& error) {
  auto endpoint = parseRedisUrl(settings.clusterRedis, error);
  if (!endpoint) return std::nullopt;
  ClusterParts parts;
  // The address is copied out first, because the endpoint is moved into the cluster's options
  // below.
  parts.address = endpoint->address();
  auto cluster =
      std::make_shared<Cluster>(ClusterOptions{std::move(*endpoint), settings.clusterPrefix, {}});
  parts.limiter = std::make_shared<RedisRateLimiter>(cluster, std::move(localLimiter));
  parts.certificates = std::make_shared<RedisCertStorage>(cluster, settings.clusterLockLease,
                                                          Sealer(settings.clusterKey));
  return parts;
}

}  // namespace tc::cluster
