#pragma once
#include <chrono>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "http/async.hpp"
#include "util/string_map.hpp"

namespace tc {

struct CacheEntry {
  std::string Body;
  std::string ContentType;
  std::chrono::steady_clock::time_point ExpiresAt;
  int Status = 200;
};

// In-memory answers of caching locations. Bodies over maxEntryBytes are never stored and the
// whole cache holds at most maxTotalBytes of bodies.
class Cache {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t maxEntryBytes = 8u << 20;
  static constexpr std::size_t maxTotalBytes = 256u << 20;

  std::shared_ptr<const CacheEntry> Get(std::string_view key) const { return Get(key, Clock::now()); }
  std::shared_ptr<const CacheEntry> Get(std::string_view key, Clock::time_point now) const;
  void Set(std::string key, CacheEntry entry);
  void sweep(Clock::time_point now);
  std::size_t size() const;

 private:
  // Removes entries that expired before now; the caller holds the write lock.
  void dropExpired(Clock::time_point now);

  mutable std::shared_mutex mu;
  StringMap<std::shared_ptr<const CacheEntry>> entries;
  std::size_t totalBytes = 0;
};

std::shared_ptr<Cache> NewCache(asio::any_io_executor ex, std::chrono::milliseconds sweepInterval);

}  // namespace tc
