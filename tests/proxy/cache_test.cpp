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

// Room for exactly `slots` entries of one-letter keys and bodies of bodyBytes.
Cache cacheFor(std::size_t slots, std::size_t bodyBytes) {
  return Cache(slots * Cache::charge("k", entry(std::string(bodyBytes, 'x'), {}, "")));
}

TEST(Cache, EvictsLeastRecentlyUsed) {
  Cache c = cacheFor(3, 100);
  const Clock::time_point t0 = Clock::now();
  const Clock::time_point later = t0 + 1h;
  const std::string body(100, 'x');
  auto put = [&](const char* key, Clock::duration at) { c.Set(key, entry(body, later, ""), t0 + at); };
  auto held = [&](std::initializer_list<const char*> keys) {
    std::string out;
    for (const char* k : keys) out += c.Get(k, t0) ? k : "-";
    return out;
  };
  put("a", 0s);
  put("b", 1s);
  put("c", 2s);
  ASSERT_TRUE(c.Get("a", t0 + 3s));  // a is now more recent than b and c
  put("d", 4s);
  EXPECT_EQ(held({"a", "b", "c", "d"}), "a-cd");
  // Lookups above used t0, which is older than every stamp, so recency is unchanged by them.
  ASSERT_TRUE(c.Get("c", t0 + 5s));
  put("e", 6s);
  EXPECT_EQ(held({"a", "c", "d", "e"}), "-cde");
  // Replacing an entry refreshes it and counts its charge once.
  put("c", 7s);
  put("f", 8s);
  EXPECT_EQ(held({"c", "d", "e", "f"}), "c-ef");
  EXPECT_EQ(c.size(), 3u);
  EXPECT_EQ(c.bytes(), 3 * Cache::charge("k", entry(body, later, "")));
}

TEST(Cache, HostileKeysStayWithinTheBound) {
  // Tiny bodies under long keys: the keys and the bookkeeping are what fill the cache.
  constexpr std::size_t bound = 256u << 10;
  Cache c(bound);
  const Clock::time_point t0 = Clock::now();
  const std::string longKey(8000, 'k');
  for (int i = 0; i < 2000; ++i) {
    const Clock::time_point at = t0 + i * 2ms;
    c.Set(longKey + std::to_string(i), entry("b", at + 1h, ""), at);
    // Every entry is used after it was stored, so each eviction first meets a stale place.
    ASSERT_TRUE(c.Get(longKey + std::to_string(i), at + 1ms));
    ASSERT_LE(c.bytes(), bound);
  }
  EXPECT_EQ(c.size(), bound / Cache::charge(longKey + "0000", entry("b", t0, "")));
  EXPECT_TRUE(c.Get(longKey + "1999", t0));
  EXPECT_FALSE(c.Get(longKey + "0", t0));

  // An entry that alone exceeds the bound is refused and evicts nothing.
  const std::size_t before = c.size();
  c.Set(std::string(bound, 'h'), entry("b", t0 + 1h, ""), t0 + 1h);
  EXPECT_EQ(c.size(), before);
}

TEST(Cache, EvictsEvenWhenEveryEntryWasUsedSinceStored) {
  constexpr int slots = 100;
  Cache c(slots * Cache::charge("k", entry("x", {}, "")));
  const Clock::time_point t0 = Clock::now();
  auto key = [](int i) { return std::string(1, static_cast<char>('0' + i)); };
  for (int i = 0; i < slots; ++i) c.Set(key(i), entry("x", t0 + 1h, ""), t0 + i * 1ms);
  for (int i = 0; i < slots; ++i) ASSERT_TRUE(c.Get(key(i), t0 + 1s + i * 1ms));
  // Every place in the order is stale; the store still finds room and the bound holds.
  c.Set("!", entry("x", t0 + 1h, ""), t0 + 2s);
  EXPECT_TRUE(c.Get("!", t0 + 2s));
  EXPECT_EQ(c.size(), std::size_t{slots});
  int gone = 0;
  for (int i = 0; i < slots; ++i) gone += !c.Get(key(i), t0);
  EXPECT_EQ(gone, 1);
}

TEST(Cache, EvictionAndSweepKeepTheCharge) {
  Cache c = cacheFor(4, 10);
  const Clock::time_point t0 = Clock::now();
  const std::string body(10, 'x');
  const std::size_t one = Cache::charge("k", entry(body, t0, ""));
  for (int i = 0; i < 4; ++i) c.Set(std::string(1, "abcd"[i]), entry(body, t0 + (i + 1) * 1s, ""), t0);
  c.sweep(t0 + 2500ms);
  EXPECT_EQ(c.size(), 2u);
  EXPECT_EQ(c.bytes(), 2 * one);
  // Space freed by the sweep is used without evicting the live entries.
  c.Set("e", entry(body, t0 + 1h, ""), t0);
  c.Set("f", entry(body, t0 + 1h, ""), t0);
  EXPECT_EQ(c.size(), 4u);
  EXPECT_TRUE(c.Get("c", t0) && c.Get("d", t0));
  c.sweep(t0 + 2h);
  EXPECT_EQ(c.bytes(), 0u);
}

TEST(CacheableHost, OnlyNumericPortsOrNone) {
  const struct {
    const char* host;
    bool cacheable;
  } cases[] = {
      {"shop.test", true},      {"shop.test:8080", true}, {"SHOP.test:443", true},
      {"[2001:db8::1]", true},  {"[2001:db8::1]:8443", true},
      {"shop.test:abc", false}, {"shop.test:80a", false}, {"shop.test:", false},
      {"shop.test:+80", false}, {"[2001:db8::1]:x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(cacheableHost(c.host), c.cacheable) << c.host;
}

TEST(Cache, SweeperRunsAndEndsWithCache) {
  asio::io_context ctx;
  auto c = NewCache(ctx.get_executor(), 5ms, Cache::defaultMaxTotalBytes);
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
