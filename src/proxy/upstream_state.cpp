#include "proxy/upstream_state.hpp"

#include <mutex>

namespace tc {

UpstreamState::Mark* UpstreamState::find(std::string_view upstream) const {
  std::shared_lock lock(mu_);
  auto it = marks_.find(upstream);
  return it == marks_.end() ? nullptr : it->second.get();
}

void UpstreamState::markDown(std::string_view upstream) {
  const auto until = (Clock::now() + holdOff_).time_since_epoch().count();
  Mark* mark = find(upstream);
  if (!mark) {
    std::unique_lock lock(mu_);
    auto& slot = marks_[std::string(upstream)];
    if (!slot) slot = std::make_unique<Mark>();
    mark = slot.get();
  }
  // Marks live as long as the table, so the pointer outlives the lock.
  mark->downUntil.store(until, std::memory_order_relaxed);
  auto latest = latestUntil_.load(std::memory_order_relaxed);
  while (latest < until &&
         !latestUntil_.compare_exchange_weak(latest, until, std::memory_order_relaxed)) {
  }
}

void UpstreamState::markUp(std::string_view upstream) {
  // The common case: nothing is down, and a success costs one load.
  if (!anyDown(Clock::now())) return;
  if (Mark* mark = find(upstream))
    mark->downUntil.store(0, std::memory_order_relaxed);
}

bool UpstreamState::isDown(std::string_view upstream, Clock::time_point now) const {
  if (!anyDown(now)) return false;
  const Mark* mark = find(upstream);
  return mark && now.time_since_epoch().count() < mark->downUntil.load(std::memory_order_relaxed);
}

}  // namespace tc
