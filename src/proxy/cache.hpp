#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "http/async.hpp"
#include "util/string_map.hpp"

namespace tc {

struct CacheEntry {
  std::string Body;
  std::string ContentType;
  std::chrono::steady_clock::time_point ExpiresAt;
  int Status = 200;
};

// In-memory answers of caching locations. Bodies over maxEntryBytes are never stored. Every
// entry is charged its key, its texts and a fixed bookkeeping overhead against maxTotalBytes;
// a store that does not fit evicts the least recently used entries until it does, so neither
// large bodies nor many long keys grow the cache past its bound.
class Cache {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t maxEntryBytes = 8u << 20;
  static constexpr std::size_t defaultMaxTotalBytes = 256u << 20;
  // Bookkeeping beyond the key and texts: the map node, the recency node, the shared entry
  // block and their allocator headers (about 300 bytes with libstdc++ on 64-bit), rounded up.
  static constexpr std::size_t entryOverhead = 384;

  explicit Cache(std::size_t maxTotalBytes = defaultMaxTotalBytes);

  std::shared_ptr<const CacheEntry> Get(std::string_view key) const { return Get(key, Clock::now()); }
  std::shared_ptr<const CacheEntry> Get(std::string_view key, Clock::time_point now) const;
  void Set(std::string key, CacheEntry entry) { Set(std::move(key), std::move(entry), Clock::now()); }
  void Set(std::string key, CacheEntry entry, Clock::time_point now);
  void sweep(Clock::time_point now);
  std::size_t size() const;
  // The total charge of the entries held.
  std::size_t bytes() const;

  // What one entry counts against the bound.
  static std::size_t charge(std::string_view key, const CacheEntry& entry) {
    return key.size() + entry.Body.size() + entry.ContentType.size() + entryOverhead;
  }

 private:
  // Time of last use in milliseconds: hits write it at most once per millisecond per entry.
  using Stamp = std::int64_t;
  // Entries ordered by the stamp they had when last queued; keys point at the map's own keys.
  using Recency = std::multimap<Stamp, const std::string*>;
  struct slot {
    std::shared_ptr<const CacheEntry> entry;
    std::size_t charge = 0;
    mutable std::atomic<Stamp> lastUsed{0};
    Recency::iterator queued;
  };
  using Entries = StringMap<slot>;

  static Stamp stampOf(Clock::time_point t);
  // The caller holds the write lock.
  Entries::iterator erase(Entries::iterator it);
  void evictLeastRecent();

  mutable std::shared_mutex mu;
  Entries entries;
  Recency recency;
  std::size_t totalBytes = 0;
  const std::size_t maxTotalBytes;
};

// False when the request's Host value carries a port that is not a decimal number. The cache
// key drops the port while the upstream receives the Host verbatim and may reflect it, so such
// an answer must not be served to every client of the name.
bool cacheableHost(std::string_view host);

std::shared_ptr<Cache> NewCache(asio::any_io_executor ex, std::chrono::milliseconds sweepInterval,
                                std::size_t maxTotalBytes);

}  // namespace tc
