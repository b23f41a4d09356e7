/*
 * Tests the heartbeat document byte for byte, and then the posting task against a
 * RecordingDashboard on the same io_context. The fixture's start() builds a server with a 100 ms
 * interval and one site with known counters and hands the config to syncToDashboard. The tests
 * then run the loop and look at what the dashboard recorded or what reached stderr. The key may
 * appear in the Authorization header but not in the log.
 */
#include "ops/heartbeat.hpp"

#include <functional>

#include "ops/ops_api.hpp"
#include "ops_test_util.hpp"
#include "recording_dashboard.hpp"

namespace tc::test {
namespace {

TEST(HeartbeatDocument, ExactBytes) {
  CounterSnapshot counters = {
      {"example.com", {10, 200, 3}},
      {"www.example.com", {10, 200, 3}},
  };
  EXPECT_EQ(heartbeatDocument(counters, "edge-<1>&", 31.5),
            R"({"instance_id":"edge-\u003c1\u003e\u0026","stats":{"example.com":{"bytes_in":10,)"
            R"("bytes_out":200,"requests":3},"www.example.com":{"bytes_in":10,"bytes_out":200,)"
            R"("requests":3}},"uptime":31.5,"version":"4.0.0"})");
  EXPECT_EQ(heartbeatDocument({}, "", 30),
            R"({"instance_id":"","stats":{},"uptime":30,"version":"4.0.0"})");
}

class HeartbeatTest : public ::testing::Test {
 protected:
  std::shared_ptr<ProxyServer> start(DashboardConfig config) {
    Settings s;
    s.heartbeatInterval = 100ms;
    auto server = makeServer(ioc, s);
    // The names are given out of order and share one record, so the document has to list a.test
    // first and repeat the same numbers under both names.
    auto site = makeSite({"b.test", "a.test"});
    site->Counters.shard(0).Requests = 7;
    site->Counters.shard(0).BytesIn = 70;
    site->Counters.shard(0).BytesOut = 700;
    server->swapHostTable(tableOf({site}));
    syncToDashboard(server, std::move(config));
    return server;
  }

  asio::io_context ioc;
};

TEST_F(HeartbeatTest, PostsCountersWithBearerKey) {
  RecordingDashboard dashboard(ioc, true);
  ::testing::internal::CaptureStderr();
  auto server = start({true, dashboard.baseURL(), "k3y-never-logged", "edge-1"});
  // Waiting for a second request shows that the post repeats. The capture is read only after that,
  // so it covers the start of the sync as well as the posts.
  ASSERT_TRUE(runUntil(ioc, [&] { return dashboard.received.size() >= 2; }));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.find("k3y-never-logged"), std::string::npos);

  for (const auto& r : dashboard.received) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/api/proxy-instances/heartbeat");
    EXPECT_EQ(r.authorization, "Bearer k3y-never-logged");
    EXPECT_EQ(r.contentType, "application/json");
    EXPECT_EQ(r.contentLength, std::to_string(r.body.size()));
    const std::string before =
        R"({"instance_id":"edge-1","stats":{"a.test":{"bytes_in":70,"bytes_out":700,)"
        R"("requests":7},"b.test":{"bytes_in":70,"bytes_out":700,"requests":7}},"uptime":)";
    const std::string after = R"(,"version":"4.0.0"})";
    // The uptime varies, so the body is compared as a fixed head and tail around it. This check
    // must come first and must end the test: with a shorter body the subtraction below would wrap
    // round and substr would throw.
    ASSERT_GT(r.body.size(), before.size() + after.size()) << r.body;
    EXPECT_EQ(r.body.substr(0, before.size()), before);
    EXPECT_EQ(r.body.substr(r.body.size() - after.size()), after);
  }
}

TEST(AnnounceDashboardSync, ShowsTheURLNeverTheKey) {
  ::testing::internal::CaptureStderr();
  announceDashboardSync({true, "https://dash.example/x", "k3y-never-logged", "edge"});
  // A disabled sync writes no line, so the expected list holds only the line of the first call.
  announceDashboardSync({false, "https://other.example", "k3y", "edge"});
  EXPECT_EQ(logMessages(::testing::internal::GetCapturedStderr()),
            std::vector<std::string>{"[Proxy] Dashboard sync enabled: https://dash.example/x"});
}

TEST_F(HeartbeatTest, BaseURLIsJoinedAsText) {
  RecordingDashboard dashboard(ioc, true);
  auto server = start({true, dashboard.baseURL() + "/", "", "edge-2"});
  ASSERT_TRUE(runUntil(ioc, [&] { return !dashboard.received.empty(); }));
  // The base URL ends in a slash here and the path begins with one; both are kept, which gives the
  // double slash.
  EXPECT_EQ(dashboard.received[0].target, "//api/proxy-instances/heartbeat");
}

TEST_F(HeartbeatTest, DisabledSendsNothing) {
  RecordingDashboard dashboard(ioc, true);
  auto server = start({false, dashboard.baseURL(), "key", "edge-3"});
  // Four intervals long, so an enabled heartbeat would have had time to post.
  runFor(ioc, 400ms);
  EXPECT_TRUE(dashboard.received.empty());
}

TEST_F(HeartbeatTest, UnusableURLFailsSilently) {
  ::testing::internal::CaptureStderr();
  for (const char* url : {"", "not a url", "ftp://127.0.0.1:1"})
    start({true, url, "key", "edge-4"});
  int ticks = 0;
  asio::steady_timer timer(ioc);
  // The handler arms the timer again with itself, so tick and timer have to outlive the run below.
  std::function<void(error_code)> tick = [&](error_code) {
    ++ticks;
    timer.expires_after(10ms);
    timer.async_wait(tick);
  };
  tick({});
  runFor(ioc, 400ms);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // The direct call above already makes ticks 1. A higher count needs a timer handler to have run,
  // which shows that the loop kept turning while the heartbeats failed.
  EXPECT_GT(ticks, 1);
}

TEST_F(HeartbeatTest, SilentDashboardHoldsUpOnlyTheHeartbeat) {
  // With false the dashboard records a request but does not answer it.
  RecordingDashboard dashboard(ioc, false);
  auto server = start({true, dashboard.baseURL(), "key", "edge-5"});
  ASSERT_TRUE(runUntil(ioc, [&] { return !dashboard.received.empty(); }));

  // While the heartbeat waits for an answer that never comes, the same loop answers /health.
  const auto port = std::to_string(closedPort());
  // Has to be in place before the loop starts serveOpsAPI, which takes its port from this
  // variable.
  ScopedEnv env("TC_STATS_PORT", port);
  ::testing::internal::CaptureStderr();
  asio::co_spawn(ioc, serveOpsAPI(server, true), asio::detached);
  runFor(ioc, 20ms);
  ::testing::internal::GetCapturedStderr();
  const auto health = fetchOn(ioc, "GET", "http://127.0.0.1:" + port + "/health");
  EXPECT_EQ(health.status, 200);

  // Each heartbeat gives up after one interval, so the next one still leaves.
  EXPECT_TRUE(runUntil(ioc, [&] { return dashboard.received.size() >= 2; }));
}

}  // namespace
}  // namespace tc::test
