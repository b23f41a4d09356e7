#include "proxy/rate_limiter.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

namespace tc {
namespace {

using namespace std::chrono_literals;
using Clock = RateLimiter::Clock;

TEST(RateLimiter, FixedWindowCountsRefusals) {
  RateLimiter rl;
  const Clock::time_point t0 = Clock::now();
  const std::string key = "shop.test:203.0.113.7:/api/";
  // Limit 5, seven requests in one window: 1..5 pass, 6 and 7 are refused.
  for (int i = 1; i <= 7; ++i) EXPECT_EQ(rl.Allow(key, 5, t0 + (i - 1) * 1s), i <= 5) << i;
  // Refusals do not move the end of the window, and its last instant still belongs to it.
  EXPECT_FALSE(rl.Allow(key, 5, t0 + 59s));
  EXPECT_FALSE(rl.Allow(key, 5, t0 + 60s));
  // The first request after the end opens a new window with count 1.
  const Clock::time_point t1 = t0 + 60s + 1ns;
  for (int i = 1; i <= 6; ++i) EXPECT_EQ(rl.Allow(key, 5, t1), i <= 5) << i;
  EXPECT_TRUE(rl.Allow(key, 5, t1 + 60s + 1ns));
}

TEST(RateLimiter, LimitOneRefusesSecondRequest) {
  RateLimiter rl;
  const Clock::time_point t0 = Clock::now();
  EXPECT_TRUE(rl.Allow("k", 1, t0));
  EXPECT_FALSE(rl.Allow("k", 1, t0 + 30s));
}

TEST(RateLimiter, KeysAreIndependent) {
  RateLimiter rl;
  const Clock::time_point t0 = Clock::now();
  EXPECT_TRUE(rl.Allow("a.test:10.0.0.1:/", 1, t0));
  EXPECT_TRUE(rl.Allow("b.test:10.0.0.1:/", 1, t0));
  EXPECT_TRUE(rl.Allow("a.test:10.0.0.1:/api", 1, t0));
  EXPECT_TRUE(rl.Allow("a.test:10.0.0.2:/", 1, t0));
  EXPECT_FALSE(rl.Allow("a.test:10.0.0.1:/", 1, t0));
  EXPECT_EQ(rl.size(), 4u);
}

TEST(RateLimiter, NoLimitRecordsNothing) {
  RateLimiter rl;
  for (std::int64_t limit : {0, -1}) {
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(rl.Allow("k", limit)) << limit;
  }
  EXPECT_EQ(rl.size(), 0u);
}

TEST(RateLimiter, SweepDropsEndedWindowsOnly) {
  RateLimiter rl;
  const Clock::time_point t0 = Clock::now();
  rl.Allow("old", 1, t0);
  rl.Allow("new", 1, t0 + 30s);
  rl.sweep(t0 + 60s);  // "old" ends exactly now: still kept
  EXPECT_EQ(rl.size(), 2u);
  rl.sweep(t0 + 61s);
  EXPECT_EQ(rl.size(), 1u);
  // The swept key starts afresh.
  EXPECT_TRUE(rl.Allow("old", 1, t0 + 61s));
}

TEST(RateLimiter, SweeperRunsAndEndsWithLimiter) {
  asio::io_context ctx;
  auto rl = NewRateLimiter(ctx.get_executor(), 5ms);
  // A window that ended long ago.
  rl->Allow("k", 1, Clock::now() - 120s);
  ASSERT_EQ(rl->size(), 1u);
  for (int i = 0; i < 1000 && rl->size() != 0; ++i) ctx.run_for(10ms);
  EXPECT_EQ(rl->size(), 0u);

  // The sweeper only holds a weak reference: once the limiter is gone it stops at its next tick
  // and the loop runs out of work.
  rl.reset();
  ctx.run_for(10s);
  EXPECT_TRUE(ctx.stopped());
}

}  // namespace
}  // namespace tc
