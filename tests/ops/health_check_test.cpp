/*
 * Tests upstream health checks in three layers: cutting the host part out of an upstream URL,
 * opening one TCP connection to it within a time limit, and walking a host table so that failures
 * are logged and marked in an UpstreamState. The fixtures own the io_context and drive a coroutine
 * to its end with runToEnd. The listeners are real loopback sockets, and the kernel completes the
 * handshakes from their backlog, so no accept has to run beside a probe. The last test lets the
 * periodic loop run on a ProxyServer and reads its log lines and marks.
 */
#include "ops/health_check.hpp"
#include "proxy/request_context.hpp"
#include "proxy/upstream_state.hpp"

#include <algorithm>

#include "ops_test_util.hpp"

namespace tc::test {
namespace {

TEST(UpstreamHostPart, AsWrittenWithoutUserInfoOrDefaultPort) {
  const struct {
    const char* upstream;
    std::optional<std::string> hostPart;
  } cases[] = {
      {"http://127.0.0.1:8080", "127.0.0.1:8080"},
      {"http://app.internal:3000/base/path?q=1", "app.internal:3000"},
      {"http://user:pw@backend:81/", "backend:81"},
      {"http://[::1]:9000/", "[::1]:9000"},
      {"https://example.com", "example.com"},
      {"http://example.com:", "example.com:"},
      {"localhost:3000", ""},  // a scheme and an opaque part: no authority
      {"/just/a/path", ""},
      {"http://bad%zz:80", std::nullopt},
      {"http://host:port", std::nullopt},
      {"http://host:80x/", std::nullopt},
      {"http://[::1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(upstreamHostPart(c.upstream), c.hostPart) << c.upstream;
}

class ProbeTest : public ::testing::Test {
 protected:
  bool probe(std::string hostPart, std::chrono::milliseconds limit = kProbeTimeLimit) {
    bool result = false;
    // The coroutine refers to the locals and to the lambda object through references. Both stay
    // alive because runToEnd finishes the work within this one statement.
    runToEnd(ioc, [&]() -> awaitable<void> { result = co_await probeTCP(hostPart, limit); }());
    return result;
  }
  asio::io_context ioc;
};

TEST_F(ProbeTest, ReachableAndUnreachable) {
  // Port 0 lets the system choose a free port, which is read back from the bound socket, so
  // parallel runs do not collide.
  tcp::acceptor listening(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto port = std::to_string(listening.local_endpoint().port());
  EXPECT_TRUE(probe("127.0.0.1:" + port));
  EXPECT_TRUE(probe("localhost:" + port));

  tcp::acceptor listening6(ioc, tcp::endpoint(asio::ip::address_v6::loopback(), 0));
  EXPECT_TRUE(probe("[::1]:" + std::to_string(listening6.local_endpoint().port())));

  // Besides a port nobody listens on, these are host parts with a missing or empty port, with too
  // many colons, and with a name under .invalid, which is reserved never to resolve. Each has to
  // come back as a plain false.
  for (std::string bad : {"127.0.0.1:" + std::to_string(closedPort()), std::string("localhost"),
                          std::string(""), std::string("127.0.0.1:"), std::string("a:b:c"),
                          std::string("[::1]"), std::string("no-such-host.invalid:80")})
    EXPECT_FALSE(probe(bad)) << bad;
}

TEST_F(ProbeTest, TimeLimitEndsAConnectThatGetsNoAnswer) {
  // Connections nobody accepts fill a backlog of zero; after that the listener leaves new
  // connection attempts unanswered.
  tcp::acceptor full(ioc);
  full.open(tcp::v4());
  full.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  full.listen(0);
  const auto hostPart = "127.0.0.1:" + std::to_string(full.local_endpoint().port());
  bool refusedInTime = false;
  // How many connections a backlog of zero still completes is up to the system, so the first
  // probes may succeed. A finished probe keeps its place in the queue because nobody accepts it,
  // and within eight tries one has to run into the limit.
  for (int i = 0; i < 8 && !refusedInTime; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const bool ok = probe(hostPart, 300ms);
    const auto took = std::chrono::steady_clock::now() - start;
    if (!ok) {
      EXPECT_LT(took, 2500ms);  // far below the system's own connect time-out
      refusedInTime = true;
    }
  }
  EXPECT_TRUE(refusedInTime);
}

class HealthPassTest : public ::testing::Test {
 protected:
  std::vector<std::string> onePass(const HostTablePtr& table) {
    ::testing::internal::CaptureStderr();
    runToEnd(ioc, checkUpstreams(*table, kProbeTimeLimit, state));
    return logMessages(::testing::internal::GetCapturedStderr());
  }
  asio::io_context ioc;
  // Lives as long as the fixture, so a mark set before onePass is seen by the pass, and the marks
  // of the pass can be read after it.
  UpstreamState state{std::chrono::hours(1)};
};

TEST_F(HealthPassTest, OneLinePerFailedUpstreamAndHostName) {
  const std::string dead = "127.0.0.1:" + std::to_string(closedPort());
  tcp::acceptor alive(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::string live = "127.0.0.1:" + std::to_string(alive.local_endpoint().port());

  auto twoNames = makeSite({"a.test", "b.test"},
                           {{"http://" + dead, "http://" + live + "/app"}, {/* static only */}});
  auto odd = makeSite({"c.test"}, {{"http://bad%zz:1", "localhost:3000", "http://localhost"}});
  const auto lines = onePass(tableOf({twoNames, odd}));

  std::vector<std::string> expected = {
      "[Health] " + dead + " UNREACHABLE", "[Health] " + dead + " UNREACHABLE",
      "[Health]  UNREACHABLE",           // no authority: empty host part
      "[Health] localhost UNREACHABLE",  // no port is supplied from the scheme
  };
  // Sorting makes the comparison independent of the order in which the probes end, while duplicate
  // lines still count.
  auto sorted = lines;
  std::sort(sorted.begin(), sorted.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(sorted, expected);

  // The reachable upstream got one bare connection per host name of its site.
  int accepted = 0;
  // Without this the accept after the last waiting connection would block for good. Here the third
  // accept sets ec and leaves the loop before the increment, so the count stays 2; the bound of
  // five leaves room to notice surplus probes.
  alive.non_blocking(true);
  for (error_code ec; accepted < 5; ++accepted) {
    tcp::socket s(ioc);
    alive.accept(s, ec);
    if (ec) break;
  }
  EXPECT_EQ(accepted, 2);
}

TEST_F(HealthPassTest, NothingToProbeWritesNothing) {
  EXPECT_TRUE(onePass(tableOf({})).empty());
  EXPECT_TRUE(onePass(tableOf({makeSite({"static.test"}, {{}})})).empty());
}

TEST_F(HealthPassTest, MarksWhatItProbedAndThePickerFollows) {
  const std::string dead = "http://127.0.0.1:" + std::to_string(closedPort());
  tcp::acceptor alive(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::string live = "http://127.0.0.1:" + std::to_string(alive.local_endpoint().port());
  // Probed on no port at all, while requests go to port 80: a failed probe says nothing.
  const std::string portless = "http://localhost";
  const std::vector<std::string> upstreams = {dead, live, portless};
  state.markDown(live);  // an earlier failure; the probe finds it back

  onePass(tableOf({makeSite({"a.test"}, {upstreams})}));
  const auto now = UpstreamState::Clock::now();
  // Marks are kept under the full upstream URL, with its scheme, although the log lines show only
  // the host part.
  EXPECT_TRUE(state.isDown(dead, now));
  EXPECT_FALSE(state.isDown(live, now));
  EXPECT_FALSE(state.isDown(portless, now));
  // Index 0 is the dead upstream. One pick could miss it by luck, so the test draws many times.
  for (int i = 0; i < 200; ++i) EXPECT_NE(pickUpstream(upstreams, state), 0u);
}

TEST(HealthCheckLoop, FirstPassOneIntervalAfterStartThenEveryInterval) {
  asio::io_context ioc;
  Settings s;
  s.healthInterval = 100ms;
  auto server = makeServer(ioc, s);
  const std::string dead = "127.0.0.1:" + std::to_string(closedPort());
  server->swapHostTable(tableOf({makeSite({"only.test"}, {{"http://" + dead}})}));
  const std::string line = "[Health] " + dead + " UNREACHABLE";

  ::testing::internal::CaptureStderr();
  const auto started = std::chrono::steady_clock::now();
  startHealthChecks(server);
  runFor(ioc, 30ms);
  // On a slow machine the 30 ms run may take longer than the 100 ms interval, and then a first
  // pass may rightly have written its line. The early output is judged only if the interval had
  // not yet passed.
  const bool quietAtFirst = std::chrono::steady_clock::now() - started < 100ms;
  std::string early = ::testing::internal::GetCapturedStderr();
  if (quietAtFirst) {
    EXPECT_EQ(early, "");
  }

  ::testing::internal::CaptureStderr();
  // This leaves time for about ten passes, but only two are required, so a loaded machine does not
  // fail the test.
  runFor(ioc, 1000ms);
  const auto lines = logMessages(::testing::internal::GetCapturedStderr());
  EXPECT_GE(lines.size(), 2u);
  for (const auto& l : lines) EXPECT_EQ(l, line);
  EXPECT_TRUE(server->upstreamState.isDown("http://" + dead, UpstreamState::Clock::now()));
}

}  // namespace
}  // namespace tc::test
