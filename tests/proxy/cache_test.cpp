#include "proxy/cache.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

namespace tc {
namespace {

using namespace std::chrono_literals;
using Clock = Cache::Clock;

CacheEntry entry(std::string body, Clock::time_point expires, std::string type = "text/plain") {
  return CacheEntry{std::move(body), std::move(type), expires, 200};
}

TEST(Cache, GetHonoursExpiry) {
  Cache c;
  const Clock::time_point t0 = Clock::now();
  c.Set("shop.test/list?page=2", entry("page two", t0 + 10s));
  auto hit = c.Get("shop.test/list?page=2", t0 + 10s);  // the last instant still serves
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->Body, "page two");
  EXPECT_EQ(hit->ContentType, "text/plain");
  EXPECT_EQ(hit->Status, 200);
  EXPECT_FALSE(c.Get("shop.test/list?page=2", t0 + 10s + 1ns));
  EXPECT_FALSE(c.Get("shop.test/list", t0));
  // Expired entries stay until swept.
  EXPECT_EQ(c.size(), 1u);
}

TEST(Cache, SetReplacesAndSweepDropsExpired) {
  Cache c;
  const Clock::time_point t0 = Clock::now();
  c.Set("a", entry("one", t0 + 1s));
  auto held = c.Get("a", t0);
  c.Set("a", entry("two", t0 + 100s, ""));
  c.Set("b", entry("b", t0 + 5s));
  EXPECT_EQ(c.Get("a", t0)->Body, "two");
  EXPECT_EQ(c.Get("a", t0)->ContentType, "");
  // A reader holding the old entry keeps it intact.
  EXPECT_EQ(held->Body, "one");

  c.sweep(t0 + 5s);
  EXPECT_EQ(c.size(), 2u);
  c.sweep(t0 + 6s);
  EXPECT_EQ(c.size(), 1u);
  EXPECT_TRUE(c.Get("a", t0 + 6s));
}

TEST(Cache, EntrySizeBound) {
  Cache c;
  const Clock::time_point later = Clock::now() + 1h;
  c.Set("fits", entry(std::string(Cache::maxEntryBytes, 'x'), later));
  c.Set("too-big", entry(std::string(Cache::maxEntryBytes + 1, 'x'), later));
  EXPECT_TRUE(c.Get("fits"));
  EXPECT_FALSE(c.Get("too-big"));
}

TEST(Cache, TotalSizeBound) {
  constexpr std::size_t slots = Cache::maxTotalBytes / Cache::maxEntryBytes;
  const std::string big(Cache::maxEntryBytes, 'x');
  Cache c;
  const Clock::time_point later = Clock::now() + 1h;
  // Exactly full: one entry already expired, the rest fresh.
  c.Set("k0", entry(big, Clock::now() - 1s));
  for (std::size_t i = 1; i < slots; ++i) c.Set("k" + std::to_string(i), entry(big, later));
  ASSERT_EQ(c.size(), slots);

  // Over the bound: the expired entry makes room.
  c.Set("small", entry("s", later));
  EXPECT_TRUE(c.Get("small"));
  EXPECT_EQ(c.size(), slots);

  // Nothing expired left: the store is skipped.
  c.Set("another", entry(big, later));
  EXPECT_FALSE(c.Get("another"));

  // Replacing an entry counts only the difference in size.
  c.Set("k1", entry(std::string(Cache::maxEntryBytes, 'y'), later));
  ASSERT_TRUE(c.Get("k1"));
  EXPECT_EQ(c.Get("k1")->Body.front(), 'y');

  // Space freed by a sweep is available again.
  c.sweep(later + 1s);
  EXPECT_EQ(c.size(), 0u);
  c.Set("another", entry(big, later + 1h));
  EXPECT_TRUE(c.Get("another", later + 1s));
}

TEST(Cache, SweeperRunsAndEndsWithCache) {
  asio::io_context ctx;
  auto c = NewCache(ctx.get_executor(), 5ms);
  c->Set("k", entry("x", Clock::now() - 1s));
  ASSERT_EQ(c->size(), 1u);
  for (int i = 0; i < 1000 && c->size() != 0; ++i) ctx.run_for(10ms);
  EXPECT_EQ(c->size(), 0u);
  c.reset();
  ctx.run_for(10s);
  EXPECT_TRUE(ctx.stopped());
}

}  // namespace
}  // namespace tc
