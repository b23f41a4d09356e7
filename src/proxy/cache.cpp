#include "proxy/cache.hpp"

#include <mutex>

#include "util/sweeper.hpp"

namespace tc {

std::shared_ptr<const CacheEntry> Cache::Get(std::string_view key, Clock::time_point now) const {
  std::shared_lock lock(mu);
  auto it = entries.find(key);
  // Expired entries stay for the sweeper; they are only no longer served.
  if (it == entries.end() || now > it->second->ExpiresAt) return nullptr;
  return it->second;
}

void Cache::Set(std::string key, CacheEntry entry) {
  const std::size_t bytes = entry.Body.size();
  if (bytes > maxEntryBytes) return;
  // Built outside the lock: only the map update runs under it.
  auto stored = std::make_shared<const CacheEntry>(std::move(entry));

  std::unique_lock lock(mu);
  auto it = entries.find(key);
  const std::size_t replaced = it == entries.end() ? 0 : it->second->Body.size();
  if (totalBytes - replaced + bytes > maxTotalBytes) {
    // Over the bound: make room from expired entries first, then give up on this answer.
    dropExpired(Clock::now());
    it = entries.find(key);
    const std::size_t still = it == entries.end() ? 0 : it->second->Body.size();
    if (totalBytes - still + bytes > maxTotalBytes) return;
  }
  if (it == entries.end()) {
    entries.emplace(std::move(key), std::move(stored));
  } else {
    totalBytes -= it->second->Body.size();
    it->second = std::move(stored);
  }
  totalBytes += bytes;
}

void Cache::sweep(Clock::time_point now) {
  std::unique_lock lock(mu);
  dropExpired(now);
}

void Cache::dropExpired(Clock::time_point now) {
  std::erase_if(entries, [&](const auto& kv) {
    if (!(now > kv.second->ExpiresAt)) return false;
    totalBytes -= kv.second->Body.size();
    return true;
  });
}

std::size_t Cache::size() const {
  std::shared_lock lock(mu);
  return entries.size();
}

std::shared_ptr<Cache> NewCache(asio::any_io_executor ex, std::chrono::milliseconds sweepInterval) {
  auto cache = std::make_shared<Cache>();
  startSweeper<Cache>(std::move(ex), cache, sweepInterval);
  return cache;
}

}  // namespace tc
