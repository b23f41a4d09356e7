// The certificate manager against a real ACME CA (pebble) on loopback, serving its challenges
// through the real HTTP and TLS listeners.
#include <gtest/gtest.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <future>
#include <set>

#include "commands/commands.hpp"
#include "listen/listener.hpp"
#include "pebble_fixture.hpp"
#include "support/self_signed.hpp"
#include "tls/acme_keys.hpp"
#include "tls/cert_manager.hpp"
#include "tls/cert_store.hpp"

namespace tc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HandshakeResult;
using testing::tlsHandshake;
using tcp = asio::ip::tcp;

// Builds a policy that owns its set of names. An empty optional admits the name, and a string
// refuses it and carries the reason. Names are compared exactly, so a host with a port is a
// different entry from the same host without one.
HostPolicy admit(std::set<std::string> names) {
  return [names = std::move(names)](std::string_view name) -> std::optional<std::string> {
    if (names.count(std::string(name))) return std::nullopt;
    return "unknown host: " + std::string(name);
  };
}

// A missing file gives 0, which fails a comparison with 0600 without a separate existence check.
unsigned fileMode(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

std::size_t countOf(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Gives each test its own directory, two listening sockets and two event loops. The managers run
// on the control loop and the connections on the worker loop, so handshakes cross threads as they
// ask for certificates. A test usually starts the CA, makes a manager, hands an acceptor to
// serveTls or servePlain, and then connects from its own thread.
class CertManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() /
           ("tc-acme-" + std::to_string(::getpid()) + "-" + info->name());
    // Process ids are reused, so a directory left by an earlier failed run could hold certificates
    // that would change the outcome.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "certs");
    fs::permissions(dir_ / "certs", fs::perms::owner_all);
    // The CA's own listener certificate is made per test; trust it before any thread starts.
    ::setenv("SSL_CERT_FILE", (dir_ / "pebble" / "listener-ca.pem").c_str(), 1);
    control_ = std::make_unique<testing::LoopThread>();
    worker_ = std::make_unique<testing::LoopThread>();
    // Both sockets are bound before the CA starts, because its configuration has to name the ports
    // on which it will validate challenges.
    tlsAcceptor_.emplace(listen(tlsPort_));
    httpAcceptor_.emplace(listen(httpPort_));
  }

  void TearDown() override {
    // stop() joins the thread, so after these two calls no handler is running and the acceptors
    // can be closed from here.
    worker_->stop();
    control_->stop();
    tlsAcceptor_.reset();
    httpAcceptor_.reset();
    // Connection tasks hold the managers; the worker loop goes before the control loop they
    // post to.
    worker_.reset();
    control_.reset();
    // After a failure the directory stays, with the CA's logs and the stored certificates, for
    // inspection.
    if (!HasFailure()) fs::remove_all(dir_);
  }

  // Port 0 lets the system pick a free port, which is passed back through port. The acceptor
  // belongs to the worker loop, so its connections are handled there.
  tcp::acceptor listen(unsigned short& port) {
    std::string error;
    auto acc = listen::openListener(worker_->executor(), "127.0.0.1", 0, error);
    EXPECT_TRUE(error.empty()) << error;
    port = acc.local_endpoint().port();
    return acc;
  }

  // Fetches the root from the running CA; handshakes verified against that file accept
  // certificates this CA issued and reject self-signed ones.
  void startPebble() {
    pebble_ = std::make_unique<testing::Pebble>(dir_ / "pebble", httpPort_, tlsPort_);
    ASSERT_TRUE(pebble_->ok()) << "pebble did not start";
    root_ = pebble_->issuingRootFile();
    ASSERT_FALSE(root_.empty());
  }

  // Managers made within one test use the same certificate directory, which is how a restart is
  // imitated. An empty challenge leaves the choice of type to the manager.
  std::shared_ptr<CertManager> makeManager(const std::string& directory,
                                           std::set<std::string> names,
                                           std::string challenge = {}) {
    Settings s;
    s.CertDir = (dir_ / "certs").string();
    s.acmeDirectory = directory;
    s.acmeChallenge = std::move(challenge);
    return std::make_shared<CertManager>(s, control_->executor(), admit(std::move(names)),
                                         "ops@shop.test");
  }

  // The captured pointer keeps the manager alive as long as the handler exists, even if the test
  // has dropped its own.
  static http::Handler handler(std::shared_ptr<CertManager> m) {
    return [m](http::ResponseWriter& w, http::Request& req) -> awaitable<void> {
      if (req.path.starts_with("/.well-known/acme-challenge/")) {
        co_await m->handleChallenge(w, req);
        co_return;
      }
      w.writeHeader(200);
      co_await w.write("ok");
    };
  }

  // The manager is passed twice: inside the handler, to answer HTTP challenges, and directly, to
  // supply certificates during the handshake.
  void serveTls(std::shared_ptr<CertManager> m, tcp::acceptor acc) {
    asio::co_spawn(worker_->executor(),
                   listen::serveTLS(std::move(acc), handler(m), http::ServerOptions{}, m),
                   asio::detached);
  }
  void servePlain(std::shared_ptr<CertManager> m, tcp::acceptor acc) {
    asio::co_spawn(worker_->executor(),
                   listen::servePlain(std::move(acc), handler(m), http::ServerOptions{}),
                   asio::detached);
  }

  fs::path dir_;
  std::unique_ptr<testing::LoopThread> control_, worker_;
  std::optional<tcp::acceptor> tlsAcceptor_, httpAcceptor_;
  unsigned short tlsPort_ = 0, httpPort_ = 0;
  std::unique_ptr<testing::Pebble> pebble_;
  std::string root_;
};

TEST_F(CertManagerTest, FirstHandshakesShareOneTlsAlpnIssuanceAndTheChainVerifies) {
  startPebble();
  auto m = makeManager(pebble_->directoryUrl(), {"shop.test"});
  // No plain listener: the certificate can only come through tls-alpn-01, the preferred type.
  httpAcceptor_.reset();
  // The optional still holds a moved-from acceptor afterwards, so a further listener in the same
  // test needs a new one from listen().
  serveTls(m, std::move(*tlsAcceptor_));

  // Each handshake blocks its thread, so separate threads are needed for the three to overlap
  // while the certificate is still being issued.
  std::vector<std::future<HandshakeResult>> firsts;
  for (int i = 0; i < 3; ++i)
    firsts.push_back(std::async(std::launch::async,
                                [&] { return tlsHandshake(tlsPort_, "shop.test", root_); }));
  std::string leaf;
  for (auto& f : firsts) {
    HandshakeResult r = f.get();
    ASSERT_TRUE(r.ok) << r.error << "\n" << pebble_->log();
    if (leaf.empty()) leaf = r.leafPem;
    EXPECT_EQ(r.leafPem, leaf) << "concurrent handshakes got different certificates";
  }
  // A later handshake must get the same leaf too, which shows that the result is kept beyond the
  // handshakes that waited for it.
  HandshakeResult again = tlsHandshake(tlsPort_, "shop.test", root_);
  ASSERT_TRUE(again.ok) << again.error;
  EXPECT_EQ(again.leafPem, leaf);

  EXPECT_EQ(fileMode(dir_ / "certs" / "shop.test.key"), 0600u);
  EXPECT_EQ(fileMode(dir_ / "certs" / "acme+account.key"), 0600u);
  auto stored = m->store().load("shop.test");
  ASSERT_TRUE(stored);
  // rfind with position 0 matches only at the start, so this tests for a prefix.
  EXPECT_EQ(stored->chainPem.rfind(leaf, 0), 0u) << "stored chain does not start with the leaf";
}

TEST_F(CertManagerTest, Http01IssuanceAndChallengeAnswers) {
  startPebble();
  // The CA's validator names the non-default port in Host, and the handler asks the policy
  // about Host as sent.
  const std::string hostWithPort = "www.shop.test:" + std::to_string(httpPort_);
  auto m = makeManager(pebble_->directoryUrl(), {"www.shop.test", hostWithPort}, "http-01");
  // The TLS listener is still needed, since a handshake is what triggers issuance; the forced type
  // makes the CA validate through the plain one.
  serveTls(m, std::move(*tlsAcceptor_));
  servePlain(m, std::move(*httpAcceptor_));

  HandshakeResult r = tlsHandshake(tlsPort_, "www.shop.test", root_);
  ASSERT_TRUE(r.ok) << r.error << "\n" << pebble_->log();

  // Connects to loopback whatever the host, and puts the name under test in the Host header alone.
  auto get = [&](const std::string& host, const std::string& path) {
    http::SimpleRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(httpPort_) + path;
    req.headers.set("Host", host);
    // The request is a parameter rather than a capture: a coroutine's parameters live in its
    // frame, while the temporary lambda is gone before the loop runs it.
    return testing::runSync([](http::SimpleRequest q) -> awaitable<http::SimpleResponse> {
      error_code ec;
      co_return co_await http::fetch(std::move(q), ec);
    }(std::move(req)));
  };
  auto refused = get("evil.test", "/.well-known/acme-challenge/abc");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "unknown host: evil.test\n");
  // An admitted host with an unknown token gets 404, not 403, so the policy's answer and the token
  // lookup can be told apart. An empty token is treated as unknown.
  EXPECT_EQ(get("www.shop.test", "/.well-known/acme-challenge/abc").status, 404);
  EXPECT_EQ(get("www.shop.test", "/.well-known/acme-challenge/").status, 404);
}

TEST_F(CertManagerTest, RestartServesTheStoredCertificateWithoutAnOrder) {
  startPebble();
  auto first = makeManager(pebble_->directoryUrl(), {"shop.test"});
  serveTls(first, std::move(*tlsAcceptor_));
  HandshakeResult issued = tlsHandshake(tlsPort_, "shop.test", root_);
  ASSERT_TRUE(issued.ok) << issued.error << "\n" << pebble_->log();

  // A fresh manager on the same directory whose CA cannot be reached: any order would fail.
  auto restarted = makeManager("https://127.0.0.1:1/dir", {"shop.test"});
  // The first manager still serves on tlsPort_, so the second needs a port of its own to be sure
  // which one answered.
  unsigned short port = 0;
  serveTls(restarted, listen(port));
  ::testing::internal::CaptureStderr();
  HandshakeResult reused = tlsHandshake(port, "shop.test", root_);
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(reused.ok) << reused.error << "\n" << log;
  // An equal leaf proves reuse, since a new order would have produced a different certificate.
  EXPECT_EQ(reused.leafPem, issued.leafPem);
  EXPECT_EQ(log.find("[Proxy] Certificate"), std::string::npos) << log;
}

TEST_F(CertManagerTest, RefusedOrMissingNamesFailWithoutTouchingTheCa) {
  startPebble();
  auto m = makeManager(pebble_->directoryUrl(), {"shop.test"});
  serveTls(m, std::move(*tlsAcceptor_));
  ::testing::internal::CaptureStderr();
  // A name outside the policy, a handshake that sends no name at all, and a name that would point
  // outside the certificate directory if used in a path.
  for (std::string sni : {"evil.test", "", "../shop.test"}) {
    // No CA file is given, so the client does not verify, and a failure here cannot be the client
    // rejecting the certificate.
    HandshakeResult r = tlsHandshake(tlsPort_, sni, {}, 30s);
    EXPECT_FALSE(r.ok) << "handshake for '" << sni << "' succeeded";
  }
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log, "");
  // No account was even registered.
  EXPECT_FALSE(fs::exists(dir_ / "certs" / "acme+account.key"));
}

TEST_F(CertManagerTest, UnreachableCaFailsOnceThenBacksOffWhileOtherNamesServe) {
  // A "CA" that accepts TCP connections and hangs up at once.
  std::atomic<int> connections{0};
  // Atomic above because the worker thread counts while the test thread reads.
  unsigned short caPort = 0;
  auto ca = std::make_shared<tcp::acceptor>(listen(caPort));
  asio::co_spawn(
      worker_->executor(),
      [ca, &connections]() -> awaitable<void> {
        // sock is destroyed at the end of each pass, which closes the connection before any TLS
        // bytes are answered. Each attempt to reach the CA therefore counts once and fails
        // quickly.
        for (;;) {
          auto [ec, sock] = co_await ca->async_accept(asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          ++connections;
        }
      },
      asio::detached);

  auto m = makeManager("https://127.0.0.1:" + std::to_string(caPort) + "/dir",
                       {"shop.test", "ok.test"});
  // Valid since an hour ago and for 30 more days, so nearly its whole lifetime remains and no
  // renewal should add to the connection count.
  auto [cert, key] = testing::selfSigned("ok.test", -3600, 30 * 24 * 3600);
  std::string error;
  ASSERT_TRUE(m->store().save("ok.test", cert, key, error)) << error;
  serveTls(m, std::move(*tlsAcceptor_));

  ::testing::internal::CaptureStderr();
  // Order matters: the first handshake makes the failing attempt, the second falls into the
  // waiting period after it, and the third shows that this period applies per name.
  HandshakeResult failed = tlsHandshake(tlsPort_, "shop.test");
  HandshakeResult again = tlsHandshake(tlsPort_, "shop.test");
  HandshakeResult other = tlsHandshake(tlsPort_, "ok.test");
  std::string log = ::testing::internal::GetCapturedStderr();

  EXPECT_FALSE(failed.ok);
  EXPECT_FALSE(again.ok);
  EXPECT_TRUE(other.ok) << other.error;
  EXPECT_EQ(connections.load(), 1) << "the second handshake went to the CA again";
  EXPECT_EQ(countOf(log, "[Proxy] Certificate for shop.test failed: "), 1u) << log;
  // One newline in the whole capture means that the second, refused handshake logged nothing.
  EXPECT_EQ(countOf(log, "\n"), 1u) << log;
}

TEST_F(CertManagerTest, RenewsACertificateDueForRenewalInTheBackground) {
  startPebble();
  // Ten days old with one day left: well inside the last third of its lifetime.
  auto [cert, key] = testing::selfSigned("shop.test", -10 * 24 * 3600, 24 * 3600);
  std::string error;
  // The pair is stored before the manager exists, so the manager finds it as if left by an earlier
  // run. Its lifetime is 11 days with 1 left, about 9 percent.
  CertStore seed((dir_ / "certs").string());
  ASSERT_TRUE(seed.save("shop.test", cert, key, error)) << error;

  auto m = makeManager(pebble_->directoryUrl(), {"shop.test"});
  serveTls(m, std::move(*tlsAcceptor_));
  // Verification is off, because the certificate still served at this point is self-signed.
  HandshakeResult before = tlsHandshake(tlsPort_, "shop.test");
  ASSERT_TRUE(before.ok) << before.error;

  // The same manager starts handing out the CA's certificate once the renewal is through.
  HandshakeResult after;
  // Verification against the CA's root is the signal: it fails while the old certificate is served
  // and passes once the new one has replaced it. Failed handshakes are expected here and simply
  // repeated.
  for (auto until = std::chrono::steady_clock::now() + 120s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(500ms)) {
    after = tlsHandshake(tlsPort_, "shop.test", root_);
    if (after.ok) break;
  }
  ASSERT_TRUE(after.ok) << after.error << "\n" << pebble_->log();
  EXPECT_NE(after.leafPem, before.leafPem);
  // The stored file must have changed as well, or a restart would bring the old certificate back.
  EXPECT_NE(testing::readFile(dir_ / "certs" / "shop.test.crt"), cert);
}

// Waits until pred holds or the limit passes.
template <class Pred>
bool eventually(Pred pred, std::chrono::seconds limit) {
  // The condition is tried once more after the deadline, so a change during the last sleep still
  // counts, and a limit of zero still tests it once.
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(100ms))
    if (pred()) return true;
  return pred();
}

// The certs command on an enabled site declaring names.
std::string certsOutput(const fs::path& root, const std::string& names) {
  // Uses the same certificate directory as the managers but receives none of them, so a test sees
  // what the command reports from its settings. Calling it repeatedly is fine: the directory may
  // exist and the site file is overwritten.
  Settings s;
  s.CertDir = (root / "certs").string();
  s.SitesAvailableDir = (root / "available").string();
  s.SitesEnabledDir = (root / "enabled").string();
  fs::create_directories(s.SitesEnabledDir);
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the command reads it.
  std::ofstream(root / "enabled" / "site.conf") << "server_name " << names << "\nlocation / {\n  proxy http://127.0.0.1:1\n}\n";
  std::ostringstream out;
  runCommand({"certs"}, s, out);
  return out.str();
}

TEST_F(CertManagerTest, PreparedNamesAreObtainedBeforeAnyVisitorAndShownByCerts) {
  startPebble();
  auto m = makeManager(pebble_->directoryUrl(), {"shop.test"});
  serveTls(m, std::move(*tlsAcceptor_));
  servePlain(m, std::move(*httpAcceptor_));
  ::testing::internal::CaptureStderr();
  // An address and a name the host policy refuses are never asked for.
  m->prepare({"127.0.0.1", "shop.test", "unknown.test"});
  // The wait is for the file, with no handshake made, so prepare() alone must have caused the
  // order.
  const bool stored = eventually([&] { return fs::exists(dir_ / "certs" / "shop.test.crt"); }, 90s);
  // The file can appear slightly before the log line about it, so the capture stays open a little
  // longer.
  std::this_thread::sleep_for(200ms);
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(stored) << log << pebble_->log();
  EXPECT_EQ(countOf(log, "[Proxy] Certificate for shop.test obtained (valid until 20"), 1u) << log;
  // A single line in total also shows that the address and the refused name were passed over
  // silently.
  EXPECT_EQ(countOf(log, "\n"), 1u) << log;

  // Other.test was never prepared, so it has no certificate, and the expected output has it in
  // lower case.
  const std::string out = certsOutput(dir_, "shop.test Other.test");
  EXPECT_NE(out.find("  shop.test   valid until 20"), std::string::npos) << out;
  EXPECT_NE(out.find("  other.test  none yet"), std::string::npos) << out;
}

TEST_F(CertManagerTest, CertsShowsAFailedNameWithItsReasonAndNextAttempt) {
  // A "CA" that accepts TCP connections and hangs up at once.
  unsigned short caPort = 0;
  auto ca = std::make_shared<tcp::acceptor>(listen(caPort));
  // Passing the lambda uncalled lets co_spawn keep it, and with it the captured acceptor, for as
  // long as the coroutine runs.
  asio::co_spawn(
      worker_->executor(),
      [ca]() -> awaitable<void> {
        for (;;) {
          auto [ec, sock] = co_await ca->async_accept(asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
        }
      },
      asio::detached);
  auto m = makeManager("https://127.0.0.1:" + std::to_string(caPort) + "/dir", {"shop.test"});
  ::testing::internal::CaptureStderr();
  m->prepare({"shop.test"});
  std::string out;
  // The condition stores each output in out, so the checks below look at the same text that
  // satisfied it, or at the last one on a timeout.
  const bool failed = eventually(
      [&] { return (out = certsOutput(dir_, "shop.test")).find("failed (") != std::string::npos; }, 30s);
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(failed) << out;
  EXPECT_NE(out.find("next attempt in "), std::string::npos) << out;
  // The wait is printed in seconds and closes the line, so only the unit and the bracket are
  // matched, not a number that changes with time.
  EXPECT_NE(out.find("s)\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace tc
