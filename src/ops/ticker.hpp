#pragma once
#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "http/async.hpp"

namespace tc {

// A periodic tick on a fixed rhythm from construction on. Ticks that fall due while the owner
// is busy collapse into one: after a slow pass the next tick is immediate, and the ones after it
// return to the rhythm, so a slow pass is never made up.
class Ticker {
 public:
  using clock = std::chrono::steady_clock;

  Ticker(asio::any_io_executor ex, clock::duration period)
      : timer_(std::move(ex)),
        period_(std::max<clock::duration>(period, std::chrono::milliseconds(1))),
        next_(clock::now() + period_) {}

  // Waits for the next tick; an error means the timer was cancelled or its loop is stopping.
  awaitable<error_code> tick() {
    timer_.expires_at(next_);
    auto [ec] = co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    const auto now = clock::now();
    while (next_ <= now) next_ += period_;
    co_return ec;
  }

 private:
  asio::steady_timer timer_;
  clock::duration period_;
  clock::time_point next_;
};

}  // namespace tc
