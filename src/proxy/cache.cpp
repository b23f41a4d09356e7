#include "proxy/cache.hpp"

#include <algorithm>
#include <mutex>

#include "http/url.hpp"
#include "util/sweeper.hpp"

namespace tc {
namespace {
// Entries a single eviction may move to their real place before it takes the front one
// regardless; keeps one store's time under the write lock bounded.
constexpr int maxRequeues = 32;
}  // namespace

Cache::Cache(std::size_t maxTotalBytes) : maxTotalBytes(maxTotalBytes) {}

Cache::Stamp Cache::stampOf(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::shared_ptr<const CacheEntry> Cache::Get(std::string_view key, Clock::time_point now) const {
  std::shared_lock lock(mu);
  auto it = entries.find(key);
  // Expired entries stay for the sweeper; they are only no longer served.
  if (it == entries.end() || now > it->second.entry->ExpiresAt) return nullptr;
  // Recency is only stamped here, under the shared lock; the write side puts it in order.
  const Stamp stamp = stampOf(now);
  if (it->second.lastUsed.load(std::memory_order_relaxed) < stamp)
    it->second.lastUsed.store(stamp, std::memory_order_relaxed);
  return it->second.entry;
}

void Cache::Set(std::string key, CacheEntry entry, Clock::time_point now) {
  const std::size_t cost = charge(key, entry);
  if (entry.Body.size() > maxEntryBytes || cost > maxTotalBytes) return;
  // Built outside the lock: only the map update runs under it.
  auto stored = std::make_shared<const CacheEntry>(std::move(entry));
  const Stamp stamp = stampOf(now);

  std::unique_lock lock(mu);
  if (auto it = entries.find(key); it != entries.end()) erase(it);
  // cost fits the bound, so whatever is over it is held by other entries.
  while (totalBytes + cost > maxTotalBytes) evictLeastRecent();
  auto it = entries.try_emplace(std::move(key)).first;
  slot& s = it->second;
  s.entry = std::move(stored);
  s.charge = cost;
  s.lastUsed.store(stamp, std::memory_order_relaxed);
  s.queued = recency.emplace(stamp, &it->first);
  totalBytes += cost;
}

void Cache::evictLeastRecent() {
  // The front of the index was least recently used when it was queued. One used since then
  // moves to its real place and the next is tried: each such move is paid for by a hit.
  for (int moved = 0;; ++moved) {
    auto front = recency.begin();
    auto it = entries.find(*front->second);
    const Stamp used = it->second.lastUsed.load(std::memory_order_relaxed);
    if (used == front->first || moved == maxRequeues) {
      erase(it);
      return;
    }
    recency.erase(front);
    it->second.queued = recency.emplace(used, &it->first);
  }
}

Cache::Entries::iterator Cache::erase(Entries::iterator it) {
  totalBytes -= it->second.charge;
  recency.erase(it->second.queued);
  return entries.erase(it);
}

void Cache::sweep(Clock::time_point now) {
  std::unique_lock lock(mu);
  for (auto it = entries.begin(); it != entries.end();)
    it = now > it->second.entry->ExpiresAt ? erase(it) : std::next(it);
}

std::size_t Cache::size() const {
  std::shared_lock lock(mu);
  return entries.size();
}

std::size_t Cache::bytes() const {
  std::shared_lock lock(mu);
  return totalBytes;
}

bool cacheableHost(std::string_view host) {
  const auto hp = http::splitHostPort(host);
  if (!hp.ok) return true;  // no port at all
  return !hp.port.empty() &&
         std::all_of(hp.port.begin(), hp.port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::shared_ptr<Cache> NewCache(asio::any_io_executor ex, std::chrono::milliseconds sweepInterval,
                                std::size_t maxTotalBytes) {
  auto cache = std::make_shared<Cache>(maxTotalBytes);
  startSweeper<Cache>(std::move(ex), cache, sweepInterval);
  return cache;
}

}  // namespace tc
