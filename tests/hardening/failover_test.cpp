// Upstream fail-over: requests avoid upstreams that are marked down, a request whose
// connection fails goes to another upstream once, and a marked upstream is tried again after
// the hold-off.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "hardening/proxy_harness.hpp"
#include "hardening/upstream.hpp"
#include "proxy/request_context.hpp"
#include "proxy/upstream_state.hpp"

namespace {
using namespace tc::hardening;
using namespace std::chrono_literals;
using tc::UpstreamState;

std::string status(unsigned short port, const std::string& host) {
  auto answer = rawExchange(port, "GET / HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
  return answer.data.substr(0, 12);
}

std::string twoUpstreams(const std::string& host, const std::string& a, const std::string& b) {
  return proxySite(host, a, "  proxy " + b + "\n");
}

bool isDown(const ProxyHarness& proxy, const std::string& upstream) {
  return proxy.server->upstreamState.isDown(upstream, UpstreamState::Clock::now());
}

// A loopback port that refuses connections until it starts listening, then answers every
// request with 200 and closes.
class LateUpstream {
 public:
  LateUpstream() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~LateUpstream() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  void start() {
    ::listen(fd_, 64);
    thread_ = std::thread([this] {
      for (int c; (c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
        ++accepted_;
        std::string in;
        char buf[4096];
        for (ssize_t n; in.find("\r\n\r\n") == std::string::npos && (n = ::recv(c, buf, sizeof buf, 0)) > 0;)
          in.append(buf, static_cast<std::size_t>(n));
        constexpr std::string_view ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
        ::send(c, ok.data(), ok.size(), MSG_NOSIGNAL);  // small enough for one send
        ::close(c);
      }
    });
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_; }

 private:
  int fd_ = -1;
  unsigned short port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

TEST(Failover, PickerSkipsMarkedUpstreamsUnlessAllAreMarked) {
  UpstreamState state(1h);
  const std::vector<std::string> ups = {"http://a:1", "http://b:1", "http://c:1"};
  auto picks = [&] {
    std::set<std::size_t> seen;
    for (int i = 0; i < 300; ++i) seen.insert(tc::pickUpstream(ups, state));
    return seen;
  };
  EXPECT_EQ(picks(), (std::set<std::size_t>{0, 1, 2}));

  state.markDown(ups[1]);
  EXPECT_EQ(picks(), (std::set<std::size_t>{0, 2}));
  for (int i = 0; i < 50; ++i) EXPECT_EQ(tc::pickOtherUpstream(ups, state, 0), 2u);

  state.markDown(ups[0]);
  state.markDown(ups[2]);
  EXPECT_EQ(picks(), (std::set<std::size_t>{0, 1, 2}));  // all marked: any may have come back
  EXPECT_EQ(tc::pickOtherUpstream(ups, state, 0), std::nullopt);

  state.markUp(ups[1]);
  EXPECT_EQ(picks(), (std::set<std::size_t>{1}));
  EXPECT_EQ(tc::pickOtherUpstream(ups, state, 1), std::nullopt);
  EXPECT_EQ(tc::pickUpstream({"http://only:1"}, state), 0u);
}

TEST(Failover, KilledUpstreamCostsNoRequest) {
  auto killed = std::make_unique<RecordingUpstream>();
  RecordingUpstream survivor;
  const std::string killedUrl = killed->url();
  ProxyHarness proxy(twoUpstreams("two.test", killedUrl, survivor.url()));

  // Both get traffic first, so the killed one leaves an idle connection in the pool that dies
  // with it: a request that reuses it is sent again elsewhere.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(status(proxy.port, "two.test"), "HTTP/1.1 200");
  ASSERT_GT(killed->requests().size(), 0u);
  killed.reset();

  const std::size_t before = survivor.requests().size();
  std::map<std::string, int> statuses;
  for (int i = 0; i < 200; ++i) ++statuses[status(proxy.port, "two.test")];
  EXPECT_EQ(statuses, (std::map<std::string, int>{{"HTTP/1.1 200", 200}}));
  EXPECT_EQ(survivor.requests().size() - before, 200u);
  EXPECT_TRUE(isDown(proxy, killedUrl));
  EXPECT_FALSE(isDown(proxy, survivor.url()));
}

TEST(Failover, AllUpstreamsDownGetThe502Page) {
  LateUpstream a, b;  // neither ever listens
  ProxyHarness proxy(twoUpstreams("dead.test", a.url(), b.url()));
  // The first request marks both; later ones still try one, and fail the same way.
  for (int i = 0; i < 3; ++i) {
    auto answer = rawExchange(proxy.port, "GET / HTTP/1.1\r\nHost: dead.test\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(answer.data.substr(0, 12), "HTTP/1.1 502");
    EXPECT_NE(answer.data.find("The origin server is not responding."), std::string::npos);
  }
  EXPECT_TRUE(isDown(proxy, a.url()));
  EXPECT_TRUE(isDown(proxy, b.url()));
}

TEST(Failover, UpstreamThatComesBackIsUsedAgainAfterTheHoldOff) {
  RecordingUpstream steady;
  LateUpstream late;
  HarnessOptions options;
  options.upstreamHoldOff = 1500ms;
  ProxyHarness proxy(twoUpstreams("back.test", steady.url(), late.url()), options);

  const auto firstFailure = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) ASSERT_EQ(status(proxy.port, "back.test"), "HTTP/1.1 200");
  ASSERT_TRUE(isDown(proxy, late.url()));

  late.start();
  // Within the hold-off it is passed over, though it answers now.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(status(proxy.port, "back.test"), "HTTP/1.1 200");
  if (std::chrono::steady_clock::now() - firstFailure < options.upstreamHoldOff) {
    EXPECT_EQ(late.accepted(), 0);
  }

  std::this_thread::sleep_until(firstFailure + options.upstreamHoldOff + 200ms);
  for (int i = 0; i < 40; ++i) ASSERT_EQ(status(proxy.port, "back.test"), "HTTP/1.1 200");
  EXPECT_GT(late.accepted(), 0);
  EXPECT_FALSE(isDown(proxy, late.url()));
}

}  // namespace
