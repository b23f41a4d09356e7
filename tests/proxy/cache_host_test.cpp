// The cache key drops the Host's port, while the upstream sees the Host as sent: an answer to a
// Host with a port that is not a number must not become everybody's cached answer.
#include "proxy/cache.hpp"
#include "reqpath/reqpath.hpp"

namespace tc::test {
namespace {

using CacheHost = ReqPath;

TEST_F(CacheHost, AnswerToANonNumericPortIsNeverStored) {
  // The listener lets such a Host through; the upstream echoes it into the body.
  Response odd = request("GET", "/cached/echo", "app.test:evil");
  ASSERT_EQ(odd.status, 200);
  EXPECT_EQ(upstream->last().get("Host"), "app.test:evil");
  EXPECT_EQ(server->cache->size(), 0u);

  Response plain = request("GET", "/cached/echo", "app.test");
  EXPECT_FALSE(plain.has("X-Cache"));
  EXPECT_EQ(upstream->last().get("Host"), "app.test");
  // A numeric port is an ordinary name of the site: stored, and shared with the bare name.
  Response numeric = request("GET", "/cached/numeric", "app.test:8080");
  EXPECT_FALSE(numeric.has("X-Cache"));
  EXPECT_EQ(request("GET", "/cached/numeric", "app.test").get("X-Cache"), "HIT");

  // The odd Host may still read what a proper request stored.
  EXPECT_EQ(request("GET", "/cached/echo", "app.test:evil").get("X-Cache"), "HIT");
  EXPECT_EQ(server->cache->size(), 2u);
}

}  // namespace
}  // namespace tc::test
