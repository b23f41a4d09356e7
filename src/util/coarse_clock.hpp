#pragma once
// A monotonic clock read from the kernel's last tick: a few milliseconds coarse, several times
// cheaper to read than steady_clock (no timestamp-counter read). For deadlines and idle ages,
// which are seconds long and checked every 100 ms; latencies keep steady_clock.
#include <time.h>

#include <chrono>

namespace tc {

struct CoarseClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<CoarseClock>;
  static constexpr bool is_steady = true;

  static time_point now() noexcept {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
  }
};

}  // namespace tc
