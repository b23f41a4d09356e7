/*
 * Feeds text values to settingsFromEnvironment through real environment variables, and runs tables
 * of paths through cleanPath, isCleanPath and joinPath. The environment is shared by the whole
 * process, so the first test removes the variables it set once its checks are done.
 */
#include "config/settings.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace tc {
namespace {

// Numeric settings from the environment: whole numbers within bounds, else the default.
TEST(Settings, NumbersFromTheEnvironment) {
  const Settings defaults;
  const struct {
    const char* value;
    std::size_t perHost;
  } cases[] = {
      {"64", 64}, {"0", 0}, {"1000000", 1'000'000}, {"1000001", defaults.upstreamIdlePerHost},
      {"-1", defaults.upstreamIdlePerHost}, {"12x", defaults.upstreamIdlePerHost},
      {"", defaults.upstreamIdlePerHost},
  };
  // The upper bound is inclusive: 1000000 is kept, while 1000001 falls back to the default instead
  // of being clamped. "0" is a value in its own right.
  for (const auto& c : cases) {
    ::setenv("TC_UPSTREAM_IDLE_PER_HOST", c.value, 1);
    EXPECT_EQ(settingsFromEnvironment().upstreamIdlePerHost, c.perHost) << c.value;
  }
  ::unsetenv("TC_UPSTREAM_IDLE_PER_HOST");
  ::setenv("TC_DRAIN_SECONDS", "3", 1);
  ::setenv("TC_UPSTREAM_IDLE_TOTAL", "99", 1);
  const Settings s = settingsFromEnvironment();
  EXPECT_EQ(s.drainTimeout, std::chrono::seconds(3));
  EXPECT_EQ(s.upstreamIdleTotal, 99u);
  ::setenv("TC_DRAIN_SECONDS", "3601", 1);
  // The earlier 3 does not linger: the refused 3601 yields the default.
  EXPECT_EQ(settingsFromEnvironment().drainTimeout, defaults.drainTimeout);
  ::unsetenv("TC_DRAIN_SECONDS");
  ::unsetenv("TC_UPSTREAM_IDLE_TOTAL");
}

TEST(Paths, CleanIsLexical) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},
      {".", "."},
      {"./", "."},
      {"/", "/"},
      {"//", "/"},
      {"a//b/./c/", "a/b/c"},
      {"/../a", "/a"},
      {"/a/b/../../..", "/"},
      {"a/..", "."},
      {"a/../..", ".."},
      {"../../x/../y", "../../y"},
      {"a/b/../../../c", "../c"},
      {"../a/..", ".."},
      {"/a/./b/../c/", "/a/c"},
      {"x//../y/z/..", "y"},
      {"/etc/tallowcrest-proxy/sites-enabled/", "/etc/tallowcrest-proxy/sites-enabled"},
  };
  for (const auto& [in, out] : cases) {
    // A relative path keeps a ".." that has nothing left to cancel, so "a/../.." becomes "..",
    // while under a root it is dropped and "/../a" becomes "/a".
    EXPECT_EQ(cleanPath(in), out) << in;
    // The quick test agrees with the clean itself, on what needs cleaning and on what does not.
    EXPECT_EQ(isCleanPath(in), std::string_view(in) == out) << in;
    EXPECT_TRUE(isCleanPath(out)) << out;
  }
  for (const char* kept : {"../..", "a", "/a/b", "..", "../a/b"}) EXPECT_TRUE(isCleanPath(kept)) << kept;
  for (const char* dirty : {"/..", "a/", "a/../b", "/a//b", "../a/.."}) EXPECT_FALSE(isCleanPath(dirty)) << dirty;
}

TEST(Paths, JoinSkipsEmptyPartsAndCleans) {
  struct Case {
    const char* a;
    const char* b;
    const char* joined;
  };
  // Two empty parts stay empty, though cleanPath turns "" into ".". "/d" and "../e.conf" meet as
  // "/d/../e.conf", which cleans to "/e.conf".
  const Case cases[] = {
      {"", "", ""},
      {"a", "", "a"},
      {"", "/b/", "/b"},
      {"/etc/sites-enabled", "shop.conf", "/etc/sites-enabled/shop.conf"},
      {"/etc/sites-enabled/", "/shop.conf", "/etc/sites-enabled/shop.conf"},
      {"/d", "../e.conf", "/e.conf"},
  };
  for (const auto& c : cases) EXPECT_EQ(joinPath(c.a, c.b), c.joined) << c.a << " + " << c.b;
}

}  // namespace
}  // namespace tc
