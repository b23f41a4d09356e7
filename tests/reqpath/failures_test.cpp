// Broken peers on either side: the server answers what it can, logs as the branch says, and
// keeps serving.
#include "reqpath/reqpath.hpp"

namespace tc::test {
namespace {

// Polls until pred holds or a generous bound passes.
template <class Pred>
bool eventually(Pred pred, std::chrono::seconds limit = std::chrono::seconds(10)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

TEST_F(ReqPath, GarbageAnswerIsA502Page) {
  Response r = request("GET", "/garbage", "app.test");
  EXPECT_EQ(r.status, 502);
  EXPECT_NE(r.body.find("The origin server is not responding."), std::string::npos);
  EXPECT_EQ(r.get("X-Loc"), "root");
  EXPECT_FALSE(r.has("X-Powered-By"));
  auto lines = logLines("app.test");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"GET /garbage\" 502 " + std::to_string(r.body.size()) + " "),
            std::string::npos);
}

TEST_F(ReqPath, UpstreamDyingMidBodyAbortsTheClientAndLogsNothing) {
  // What was still buffered is dropped with the connection; whatever arrived is short.
  Response r = request("GET", "/die", "app.test");
  EXPECT_FALSE(r.complete);
  if (r.status != 0) {
    EXPECT_EQ(r.get("Content-Length"), "100000");
    EXPECT_LT(r.body.size(), 100000u);
  }
  EXPECT_EQ(logCount("app.test"), 0u);
  EXPECT_EQ(request("GET", "/after", "app.test").status, 200);
  EXPECT_EQ(logCount("app.test"), 1u);
}

TEST_F(ReqPath, TruncatedGzipBodyIsNotPassedOffAsComplete) {
  Response r = request("GET", "/gzip-cut", "app.test");
  EXPECT_FALSE(r.complete) << r.raw.substr(0, 300);
  EXPECT_EQ(logCount("app.test"), 0u);
  // Held for the cache, nothing was sent yet: the 502 page, and nothing stored.
  Response cached = request("GET", "/cached/gzip-cut", "app.test");
  EXPECT_EQ(cached.status, 502);
  EXPECT_EQ(request("GET", "/cached/gzip-cut", "app.test").status, 502);
  EXPECT_EQ(upstream->requestCount(), 3u);
}

TEST_F(ReqPath, SilentUpstreamDoesNotHoldUpOtherRequests) {
  Client waiting(port, 1000);
  waiting.send("GET /hang HTTP/1.1\r\nHost: app.test\r\n\r\n");
  ASSERT_TRUE(upstream->waitRequests(1));
  EXPECT_EQ(request("GET", "/meanwhile", "app.test").status, 200);
  EXPECT_EQ(waiting.readAll(), "");  // nothing came within its patience
  waiting.reset();
  EXPECT_EQ(request("GET", "/after", "app.test").status, 200);
}

TEST_F(ReqPath, ClientLeavingMidDownloadStopsTheRelay) {
  {
    Client c(port);
    c.send("GET /big HTTP/1.1\r\nHost: app.test\r\n\r\n");
    std::string start = c.readAtLeast(256 * 1024);
    ASSERT_EQ(parseResponse(start).status, 200);
    c.reset();
  }
  // The proxy gave up on the upstream: it could not finish sending.
  EXPECT_TRUE(eventually([&] { return sendFailures->load() > 0; }));
  EXPECT_EQ(logCount("app.test"), 0u);
  EXPECT_EQ(request("GET", "/after", "app.test").status, 200);
}

TEST_F(ReqPath, ClientLeavingMidUploadAbandonsTheUpstreamRequest) {
  {
    Client c(port);
    c.send("POST /api/up HTTP/1.1\r\nHost: app.test\r\nContent-Length: 500000\r\n\r\n" +
           std::string(100000, 'u'));
    ASSERT_TRUE(eventually([&] { return upstream->connectionCount() > 0; }));
    c.reset();
  }
  ASSERT_TRUE(upstream->waitRequests(1));
  Received cut = upstream->last();
  EXPECT_FALSE(cut.complete);
  EXPECT_LE(cut.body.size(), 100000u);
  EXPECT_EQ(request("GET", "/after", "app.test").status, 200);
}

TEST_F(ReqPath, UpstreamConnectionsAreReused) {
  for (int i = 0; i < 5; ++i) EXPECT_EQ(request("GET", "/r" + std::to_string(i), "app.test").status, 200);
  EXPECT_EQ(upstream->connectionCount(), 1u);
  // A connection the upstream closed while idle is never used for a request that cannot be
  // sent again.
  EXPECT_EQ(request("GET", "/close-after", "app.test").status, 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the close arrive
  EXPECT_EQ(request("POST", "/after-close", "app.test", "", "body").status, 200);
  EXPECT_EQ(upstream->connectionCount(), 2u);
  // One that can be sent again may meet the closed connection; it goes out on a new one.
  EXPECT_EQ(request("GET", "/close-after", "app.test").status, 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(request("GET", "/after-close", "app.test").status, 200);
  EXPECT_EQ(upstream->connectionCount(), 3u);
}

}  // namespace
}  // namespace tc::test
