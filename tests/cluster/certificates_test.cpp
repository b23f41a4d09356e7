// Certificates in a cluster: two certificate managers (two instances) sharing one real
// redis-server and one ACME CA (pebble). The CA's validation traffic reaches only instance B.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <set>

#include "cluster/redis_cert_storage.hpp"
#include "cluster/sealing.hpp"
#include "listen/listener.hpp"
#include "redis_fixture.hpp"
#include "support/self_signed.hpp"
#include "tls/cert_manager.hpp"
#include "tls/cert_store.hpp"

namespace tc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HandshakeResult;
using testing::tlsHandshake;
using tcp = asio::ip::tcp;

std::size_t countOf(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The instances seal the private keys they store.
constexpr std::string_view kSecret = "a shared secret of the test cluster";

std::shared_ptr<cluster::Cluster> linkTo(const std::string& url) {
  std::string error;
  auto ep = cluster::parseRedisUrl(url, error);
  EXPECT_TRUE(ep) << error;
  return std::make_shared<cluster::Cluster>(cluster::ClusterOptions{*ep, "test:", {}});
}

// One instance: its loops, its CertDir, its manager and its listeners.
struct Instance {
  explicit Instance(fs::path dir) : dir(std::move(dir)) {
    fs::create_directories(this->dir / "certs");
    fs::permissions(this->dir / "certs", fs::perms::owner_all);
  }
  ~Instance() {
    // Connection tasks hold the manager; the worker goes before the control loop.
    worker.stop();
    control.stop();
  }

  void start(Settings s, const std::string& redisUrl) {
    s.CertDir = (dir / "certs").string();
    auto storage = std::make_shared<cluster::RedisCertStorage>(linkTo(redisUrl), s.clusterLockLease,
                                                               cluster::Sealer(kSecret));
    // Admits shop.test, with the port the CA's validator names in Host.
    HostPolicy policy = [](std::string_view host) -> std::optional<std::string> {
      if (host.substr(0, host.find(':')) == "shop.test") return std::nullopt;
      return "unknown host: " + std::string(host);
    };
    manager =
        std::make_shared<CertManager>(s, control.executor(), policy, "ops@shop.test", storage);
  }

  tcp::acceptor listen() {
    std::string error;
    auto acc = listen::openListener(worker.executor(), "127.0.0.1", 0, error);
    EXPECT_TRUE(error.empty()) << error;
    return acc;
  }
  unsigned short serveTls(tcp::acceptor acc) {
    unsigned short port = acc.local_endpoint().port();
    asio::co_spawn(worker.executor(),
                   listen::serveTLS(std::move(acc), handler(), http::ServerOptions{}, manager),
                   asio::detached);
    return port;
  }
  void servePlain(tcp::acceptor acc) {
    asio::co_spawn(worker.executor(),
                   listen::servePlain(std::move(acc), handler(), http::ServerOptions{}),
                   asio::detached);
  }
  http::Handler handler() {
    return [m = manager](http::ResponseWriter& w, http::Request& req) -> awaitable<void> {
      if (req.path.starts_with("/.well-known/acme-challenge/")) {
        co_await m->handleChallenge(w, req);
        co_return;
      }
      w.writeHeader(200);
      co_await w.write("ok");
    };
  }

  fs::path dir;
  testing::LoopThread control, worker;
  std::shared_ptr<CertManager> manager;
};

class ClusterFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info->name();
    std::replace(name.begin(), name.end(), '/', '-');
    dir_ = fs::temp_directory_path() / ("tc-cluster-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(dir_);
    ::setenv("SSL_CERT_FILE", (dir_ / "pebble" / "listener-ca.pem").c_str(), 1);
    redis_ = std::make_unique<testing::RedisServer>(dir_ / "redis");
    ASSERT_TRUE(redis_->ok());
    a_ = std::make_unique<Instance>(dir_ / "a");
    b_ = std::make_unique<Instance>(dir_ / "b");
    settings_.clusterSyncInterval = 300ms;
  }
  void TearDown() override {
    b_.reset();
    a_.reset();
    if (!HasFailure()) fs::remove_all(dir_);
  }

  // Both instances on one CA, which validates on B's listeners only; A has a TLS listener
  // of its own.
  void startCluster() {
    auto bTls = b_->listen();
    auto bHttp = b_->listen();
    pebble_ = std::make_unique<testing::Pebble>(dir_ / "pebble", bHttp.local_endpoint().port(),
                                                bTls.local_endpoint().port());
    ASSERT_TRUE(pebble_->ok()) << "pebble did not start";
    root_ = pebble_->issuingRootFile();
    ASSERT_FALSE(root_.empty());
    settings_.acmeDirectory = pebble_->directoryUrl();
    a_->start(settings_, redis_->url());
    b_->start(settings_, redis_->url());
    bPort_ = b_->serveTls(std::move(bTls));
    b_->servePlain(std::move(bHttp));
    aPort_ = a_->serveTls(a_->listen());
  }

  // Runs a storage call on a loop of the test's own, as a further instance would. f is a
  // coroutine taking the storage.
  template <class F>
  auto onStorage(F f) {
    auto storage = std::make_shared<cluster::RedisCertStorage>(
        linkTo(redis_->url()), settings_.clusterLockLease, cluster::Sealer(kSecret));
    auto task = f(storage);
    return asio::co_spawn(helper_.executor(), std::move(task), asio::use_future).get();
  }
  // A field of a hash as Redis holds it.
  std::string rawField(std::string key, std::string field) {
    auto task = [](std::shared_ptr<cluster::Cluster> c, std::string k,
                   std::string f) -> awaitable<std::string> {
      auto r = co_await c->command("HGET", k, f);
      co_return r ? r->str : std::string();
    }(linkTo(redis_->url()), std::move(key), std::move(field));
    return asio::co_spawn(helper_.executor(), std::move(task), asio::use_future).get();
  }
  static awaitable<SharedCertStorage::LockResult> lock(std::shared_ptr<cluster::RedisCertStorage> s,
                                                       std::string name, std::string token) {
    co_return co_await s->tryLock(name, token);
  }

  Settings settings_;
  fs::path dir_;
  std::unique_ptr<testing::RedisServer> redis_;
  std::unique_ptr<testing::Pebble> pebble_;
  std::string root_;
  testing::LoopThread helper_;
  std::unique_ptr<Instance> a_, b_;
  unsigned short aPort_ = 0, bPort_ = 0;
};

class ClusterCertificates : public ClusterFixture,
                            public ::testing::WithParamInterface<std::string> {};

TEST_P(ClusterCertificates, OneOrderAnsweredByTheOtherInstanceAndServedByBoth) {
  settings_.acmeChallenge = GetParam();
  startCluster();
  ::testing::internal::CaptureStderr();
  // A orders; the CA's validation can only reach B, which answers from the cluster storage.
  HandshakeResult first = tlsHandshake(aPort_, "shop.test", root_);
  HandshakeResult second = tlsHandshake(bPort_, "shop.test", root_);
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(first.ok) << first.error << "\n" << log << pebble_->log();
  ASSERT_TRUE(second.ok) << second.error << "\n" << log;
  EXPECT_EQ(second.leafPem, first.leafPem);
  EXPECT_EQ(countOf(log, "[Proxy] Certificate for shop.test obtained"), 1u) << log;
  EXPECT_EQ(countOf(log, "[Proxy] Certificate for shop.test taken from the cluster storage"), 1u)
      << log;
  EXPECT_TRUE(fs::exists(dir_ / "b" / "certs" / "shop.test.crt")) << "CertDir is B's cache too";
  // The private key is sealed in Redis.
  const std::string stored = rawField("test:cert:shop.test", "key");
  EXPECT_TRUE(stored.starts_with("sealed:v1:")) << stored;
  EXPECT_EQ(stored.find("PRIVATE KEY"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Challenges, ClusterCertificates,
                         ::testing::Values("tls-alpn-01", "http-01"), [](const auto& info) {
                           std::string n = info.param;
                           std::replace(n.begin(), n.end(), '-', '_');
                           return n;
                         });

using ClusterLocks = ClusterFixture;

TEST_F(ClusterLocks, ACrashedHoldersLeaseRunsOutAndOneInstanceOrdersForBoth) {
  settings_.clusterLockLease = 2s;
  startCluster();
  // A holder that died mid-order: its lock stays until the lease runs out.
  auto taken = onStorage([](auto storage) { return lock(storage, "shop.test", "crashed"); });
  ASSERT_EQ(taken, SharedCertStorage::LockResult::taken);

  ::testing::internal::CaptureStderr();
  auto onA =
      std::async(std::launch::async, [&] { return tlsHandshake(aPort_, "shop.test", root_); });
  auto onB =
      std::async(std::launch::async, [&] { return tlsHandshake(bPort_, "shop.test", root_); });
  HandshakeResult a = onA.get(), b = onB.get();
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(a.ok) << a.error << "\n" << log << pebble_->log();
  ASSERT_TRUE(b.ok) << b.error << "\n" << log;
  EXPECT_EQ(a.leafPem, b.leafPem);
  EXPECT_EQ(countOf(log, "[Proxy] Certificate for shop.test obtained"), 1u) << log;
  // The holder let go of the lock when its order was through.
  auto after = onStorage([](auto storage) { return lock(storage, "shop.test", "next"); });
  EXPECT_EQ(after, SharedCertStorage::LockResult::taken);
}

TEST_F(ClusterLocks, ACertificateStoredByAnotherInstanceReplacesTheServedOne) {
  // B serves a certificate from CertDir; another instance stores its renewal in the cluster.
  auto [oldCert, oldKey] = testing::selfSigned("shop.test", -3600, 30 * 24 * 3600);
  std::string error;
  CertStore seed((dir_ / "b" / "certs").string());
  ASSERT_TRUE(seed.save("shop.test", oldCert, oldKey, error)) << error;
  settings_.acmeDirectory = "https://127.0.0.1:1/dir";  // any order would fail
  b_->start(settings_, redis_->url());
  unsigned short port = b_->serveTls(b_->listen());
  HandshakeResult before = tlsHandshake(port, "shop.test");
  ASSERT_TRUE(before.ok) << before.error;

  auto [newCert, newKey] = testing::selfSigned("shop.test", -60, 60 * 24 * 3600);
  auto version = onStorage([&](auto storage) -> awaitable<std::string> {
    const SharedCertStorage::Pair pair{newCert, newKey};
    const std::string name = "shop.test";
    co_return co_await storage->saveCertificate(name, pair);
  });
  ASSERT_FALSE(version.empty());
  HandshakeResult after;
  for (auto until = std::chrono::steady_clock::now() + 20s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(100ms)) {
    after = tlsHandshake(port, "shop.test");
    if (after.ok && after.leafPem != before.leafPem) break;
  }
  ASSERT_TRUE(after.ok) << after.error;
  EXPECT_EQ(after.leafPem, newCert);
  EXPECT_EQ(testing::readFile(dir_ / "b" / "certs" / "shop.test.crt"), newCert);
}

}  // namespace
}  // namespace tc
