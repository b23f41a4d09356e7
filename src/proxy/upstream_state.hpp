#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tc {

// Which upstreams are marked down, shared by every event loop and the health checker. An
// upstream is keyed by its text as the site file gives it. A mark lasts the hold-off unless a
// success clears it sooner; once it has run out the upstream is chosen again, and the next
// failure marks it anew.
//
// Reads take no lock while nothing is marked down, and only a shared one otherwise; the
// table is written only when an upstream fails for the first time.
class UpstreamState {
 public:
  using Clock = std::chrono::steady_clock;

  explicit UpstreamState(std::chrono::milliseconds holdOff) : holdOff_(holdOff) {}

  // A connection to it failed or timed out, or a probe found it unreachable.
  void markDown(std::string_view upstream);
  // A connection to it was opened.
  void markUp(std::string_view upstream);

  // Whether any mark is still within its hold-off: false lets the picker skip all look-ups.
  bool anyDown(Clock::time_point now) const {
    return now.time_since_epoch().count() < latestUntil_.load(std::memory_order_relaxed);
  }
  bool isDown(std::string_view upstream, Clock::time_point now) const;

 private:
  struct Mark {
    std::atomic<Clock::rep> downUntil{0};  // 0: up
  };
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  Mark* find(std::string_view upstream) const;

  const std::chrono::milliseconds holdOff_;
  // The latest end of any hold-off: while it has passed, nothing is down.
  std::atomic<Clock::rep> latestUntil_{0};
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::unique_ptr<Mark>, TextHash, std::equal_to<>> marks_;
};

}  // namespace tc
