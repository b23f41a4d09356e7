#include "config/settings.hpp"

#include <gtest/gtest.h>

namespace tc {
namespace {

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
      {"/etc/tallowcrest-proxy/sites-enabled/", "/etc/tallowcrest-proxy/sites-enabled"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(cleanPath(in), out) << in;
}

TEST(Paths, JoinSkipsEmptyPartsAndCleans) {
  struct Case {
    const char* a;
    const char* b;
    const char* joined;
  };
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
