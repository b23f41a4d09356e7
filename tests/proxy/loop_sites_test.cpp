#include <gtest/gtest.h>

#include "ops/ops_test_util.hpp"
#include "proxy/loop_sites.hpp"
#include "util/loop_service.hpp"

namespace tc {
namespace {

using test::makeServer;
using test::makeSite;
using test::tableOf;

// A loop's view answers from the table it holds until a swap, then from the new one; a site
// handed out before the swap stays whole for the request that holds it.
TEST(LoopSites, FollowsEverySwapAndKeepsHandedOutSitesAlive) {
  asio::io_context loop;
  auto server = makeServer(loop);
  auto& sites = loopService<LoopSites>(loop.get_executor());

  EXPECT_EQ(sites.lookup(*server, "a.test"), nullptr);  // the empty table at start
  server->swapHostTable(tableOf({makeSite({"a.test", "www.a.test"})}));
  VHostPtr held = sites.lookup(*server, "a.test");
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(sites.lookup(*server, "www.a.test"), held);  // one site under both names
  EXPECT_EQ(sites.lookup(*server, "b.test"), nullptr);

  server->swapHostTable(tableOf({makeSite({"b.test"})}));
  EXPECT_EQ(sites.lookup(*server, "a.test"), nullptr);
  ASSERT_NE(sites.lookup(*server, "b.test"), nullptr);
  // The old table went with the swap and the view's next lookup; the held site did not.
  EXPECT_EQ(held->ServerNames, (std::vector<std::string>{"a.test", "www.a.test"}));

  // A reload that brings the same names brings new records.
  server->swapHostTable(tableOf({makeSite({"b.test"})}));
  auto fresh = sites.lookup(*server, "b.test");
  server->swapHostTable(tableOf({makeSite({"b.test"})}));
  EXPECT_NE(sites.lookup(*server, "b.test"), fresh);
}

// Two loops count a site's traffic in shards of their own, and the site's totals add them up.
TEST(LoopSites, EachLoopCountsInItsOwnShard) {
  asio::io_context control, one, two;
  auto server = makeServer(control);
  server->swapHostTable(tableOf({makeSite({"a.test"})}));
  auto& first = loopService<LoopSites>(one.get_executor());
  auto& second = loopService<LoopSites>(two.get_executor());
  VHostPtr a = first.lookup(*server, "a.test");
  ASSERT_EQ(second.lookup(*server, "a.test"), a);
  ASSERT_NE(&first.counters(*a), &second.counters(*a));
  first.counters(*a).Requests.fetch_add(2);
  second.counters(*a).Requests.fetch_add(3);
  second.counters(*a).BytesOut.fetch_add(100);
  EXPECT_EQ(a->Counters.requests(), 5u);
  EXPECT_EQ(a->Counters.bytesOut(), 100u);
}

}  // namespace
}  // namespace tc
