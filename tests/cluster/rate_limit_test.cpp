// Cluster-wide rate limits: two instances sharing one real redis-server count one window, and
// fall back to their own limiters while Redis is away.
#include <gtest/gtest.h>
#include <unistd.h>

#include "cluster/redis_url.hpp"
#include "cluster/shared_limiter.hpp"
#include "redis_fixture.hpp"

namespace tc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::size_t countOf(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// One tc-proxy instance's side of the limiter: its own event loop, local limiter and link.
struct Instance {
  explicit Instance(const std::string& url) {
    std::string error;
    auto ep = cluster::parseRedisUrl(url, error);
    EXPECT_TRUE(ep) << error;
    link = std::make_shared<cluster::Cluster>(cluster::ClusterOptions{*ep, "test:", {}});
    limiter = std::make_shared<cluster::RedisRateLimiter>(link, local);
  }
  bool allow(const std::string& key, std::int64_t limit) {
    return asio::co_spawn(loop.executor(), limiter->allow(key, limit), asio::use_future).get();
  }

  testing::LoopThread loop;
  std::shared_ptr<cluster::Cluster> link;
  std::shared_ptr<RateLimiter> local = std::make_shared<RateLimiter>();
  std::shared_ptr<cluster::RedisRateLimiter> limiter;
};

int allowedOf(Instance& a, Instance& b, const std::string& key, std::int64_t limit, int requests) {
  int allowed = 0;
  for (int i = 0; i < requests; ++i) allowed += (i % 2 ? a : b).allow(key, limit);
  return allowed;
}

TEST(ClusterRateLimit, OneWindowForTheClusterAndLocalLimitsWhileRedisIsAway) {
  const fs::path dir = fs::temp_directory_path() / ("tc-cluster-rl-" + std::to_string(::getpid()));
  testing::RedisServer redis(dir);
  ASSERT_TRUE(redis.ok());
  Instance a(redis.url()), b(redis.url());

  // A client spread over both instances gets the location's limit once, not twice.
  EXPECT_EQ(allowedOf(a, b, "site:192.0.2.1:/api", 10, 30), 10);
  EXPECT_EQ(allowedOf(a, b, "site:192.0.2.2:/api", 10, 4), 4)
      << "another client has its own window";
  EXPECT_TRUE(a.allow("site:192.0.2.1:/free", 0)) << "no limit, no count";

  ::testing::internal::CaptureStderr();
  redis.stop();
  // Each instance counts on its own: serving goes on, each lets the limit through.
  EXPECT_EQ(allowedOf(a, b, "site:192.0.2.3:/api", 3, 12), 6);
  ASSERT_TRUE(redis.start());
  bool back = false;
  for (auto until = std::chrono::steady_clock::now() + 30s;
       !back && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(100ms)) {
    a.allow("probe", 1000);
    b.allow("probe", 1000);
    back = a.link->reachable() && b.link->reachable();
  }
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(back) << log;
  // Once per instance and outage, however many requests fell back.
  EXPECT_EQ(countOf(log, "unreachable"), 2u) << log;
  EXPECT_EQ(countOf(log, "is back: "), 2u) << log;
  EXPECT_EQ(allowedOf(a, b, "site:192.0.2.4:/api", 5, 12), 5) << "shared again";
  if (!::testing::Test::HasFailure()) fs::remove_all(dir);
}

TEST(ClusterRateLimit, OverTlsWithAPasswordAndADatabase) {
  const fs::path dir = fs::temp_directory_path() / ("tc-cluster-tls-" + std::to_string(::getpid()));
  testing::RedisServer redis(dir, {true, "s3cret"});
  ASSERT_TRUE(redis.ok());
  ::setenv("SSL_CERT_FILE", redis.certFile().c_str(), 1);  // before any connection's context
  Instance a(redis.url("s3cret", 3)), b(redis.url("s3cret", 3));
  EXPECT_EQ(allowedOf(a, b, "site:192.0.2.1:/api", 3, 8), 3);
  EXPECT_TRUE(a.link->reachable());

  // A refused password is an unreachable Redis: local limits.
  ::testing::internal::CaptureStderr();
  Instance wrong(redis.url("guess", 3));
  EXPECT_TRUE(wrong.allow("site:192.0.2.1:/api", 1));
  EXPECT_FALSE(wrong.allow("site:192.0.2.1:/api", 1));
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(wrong.link->reachable());
  EXPECT_EQ(log.find("guess"), std::string::npos) << log;
  ::unsetenv("SSL_CERT_FILE");
  if (!::testing::Test::HasFailure()) fs::remove_all(dir);
}

TEST(ClusterRateLimit, RedisUrls) {
  struct Case {
    std::string url;
    bool ok;
    std::string address;
    bool tls;
    std::string user, password;
    unsigned db;
  };
  const Case cases[] = {
      {"redis://cache.internal", true, "cache.internal:6379", false, "", "", 0},
      {"rediss://app:s3cret@10.0.0.5:6380/2", true, "10.0.0.5:6380", true, "app", "s3cret", 2},
      {"redis://:pw@[::1]:7000/", true, "[::1]:7000", false, "", "pw", 0},
      {"http://cache.internal", false, "", false, "", "", 0},
      {"redis://cache.internal/x", false, "", false, "", "", 0},
      {"redis:///0", false, "", false, "", "", 0},
      {"redis://cache.internal:0", false, "", false, "", "", 0},
  };
  for (const auto& c : cases) {
    std::string error;
    auto ep = cluster::parseRedisUrl(c.url, error);
    ASSERT_EQ(ep.has_value(), c.ok) << c.url << ": " << error;
    if (!ep) continue;
    EXPECT_EQ(ep->address(), c.address) << c.url;
    EXPECT_EQ(ep->tls, c.tls) << c.url;
    EXPECT_EQ(ep->user, c.user) << c.url;
    EXPECT_EQ(ep->password, c.password) << c.url;
    EXPECT_EQ(ep->db, c.db) << c.url;
  }
}

}  // namespace
}  // namespace tc
