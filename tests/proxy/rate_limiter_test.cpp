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

TEST(RateLimiter, FullTableDropsTheOldestWindowFirst) {
  RateLimiter rl(3);
  const Clock::time_point t0 = Clock::now();
  // With limit 1 a key that still holds its window is refused; a dropped one passes anew.
  auto refused = [&](const char* key, Clock::time_point at) { return !rl.Allow(key, 1, at); };
  EXPECT_TRUE(rl.Allow("a", 1, t0));
  EXPECT_TRUE(rl.Allow("b", 1, t0 + 1s));
  EXPECT_TRUE(rl.Allow("c", 1, t0 + 2s));
  EXPECT_TRUE(refused("a", t0 + 3s));  // refusals do not make a window younger
  EXPECT_TRUE(rl.Allow("d", 1, t0 + 4s));  // full: "a" goes
  EXPECT_EQ(rl.size(), 3u);
  EXPECT_TRUE(refused("b", t0 + 5s));
  EXPECT_TRUE(refused("c", t0 + 5s));
  EXPECT_TRUE(refused("d", t0 + 5s));
  EXPECT_FALSE(refused("a", t0 + 5s));  // "a" opened afresh; "b" made room

  // A reopened window counts from its new start: "c" (oldest now) reopens and "d" goes next.
  EXPECT_TRUE(rl.Allow("c", 1, t0 + 63s));
  EXPECT_TRUE(rl.Allow("e", 1, t0 + 63s));
  EXPECT_EQ(rl.size(), 3u);
  EXPECT_TRUE(refused("c", t0 + 64s));
  EXPECT_TRUE(refused("e", t0 + 64s));
  EXPECT_TRUE(refused("a", t0 + 64s));

  // After a sweep the freed places are used before anything is dropped.
  rl.sweep(t0 + 124s);
  EXPECT_EQ(rl.size(), 0u);
  for (const char* key : {"x", "y", "z"}) EXPECT_TRUE(rl.Allow(key, 1, t0 + 125s));
  for (const char* key : {"x", "y", "z"}) EXPECT_TRUE(refused(key, t0 + 126s));
}

TEST(RateLimiter, SweeperRunsAndEndsWithLimiter) {
  asio::io_context ctx;
  auto rl = NewRateLimiter(ctx.get_executor(), 5ms, RateLimiter::defaultMaxWindows);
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
