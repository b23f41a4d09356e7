// Faults around the proxy: broken upstreams, an unusable log or certificate directory, site
// files rewritten while reloads run. Each has its documented answer, and serving goes on.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>

#include "hardening/proxy_harness.hpp"
#include "hardening/upstream.hpp"

namespace {
using namespace tc::hardening;
using namespace std::chrono_literals;

std::string get(unsigned short port, const std::string& host, const std::string& path = "/",
                std::chrono::milliseconds wait = 5000ms) {
  return rawExchange(port, "GET " + path + " HTTP/1.1\r\nHost: " + host +
                               "\r\nConnection: close\r\n\r\n", wait)
      .data;
}

std::string status(const std::string& answer) { return answer.substr(0, 12); }

// Sends standard error to a file while it lives.
class StderrCapture {
 public:
  explicit StderrCapture(std::string path) : path_(std::move(path)) {
    std::fflush(stderr);
    saved_ = ::dup(2);
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrCapture() { restore(); }
  std::string text() {
    std::fflush(stderr);
    std::ifstream in(path_);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }

 private:
  std::string path_;
  int saved_ = -1;
};

TEST(Faults, BrokenUpstreamsGetTheirAnswerAndOthersAreServed) {
  RecordingUpstream healthy;
  RecordingUpstream garbage(RecordingUpstream::Mode::garbage);
  RecordingUpstream dying(RecordingUpstream::Mode::dieMidBody);
  ProxyHarness proxy(proxySite("ok.test", healthy.url()));
  proxy.writeSite("garbage.conf", proxySite("garbage.test", garbage.url()));
  proxy.writeSite("dying.conf", proxySite("dying.test", dying.url()));
  proxy.writeSite("refused.conf", proxySite("refused.test", "http://127.0.0.1:1"));
  proxy.reload();

  EXPECT_EQ(status(get(proxy.port, "garbage.test")), "HTTP/1.1 502");
  EXPECT_EQ(status(get(proxy.port, "refused.test")), "HTTP/1.1 502");

  // Killed mid-body after the status: the answer is aborted. The client sees the connection
  // close with no answer or a cut one (fewer bytes than announced), never a complete one.
  Answer cut = rawExchange(proxy.port, "GET / HTTP/1.1\r\nHost: dying.test\r\n\r\n");
  EXPECT_TRUE(cut.closed);
  if (!cut.data.empty()) {
    EXPECT_EQ(status(cut.data), "HTTP/1.1 200");
    auto head = cut.data.find("\r\n\r\n");
    ASSERT_NE(head, std::string::npos);
    EXPECT_LT(cut.data.size() - head - 4, 100000u);
  }

  EXPECT_EQ(status(get(proxy.port, "ok.test")), "HTTP/1.1 200");
}

TEST(Faults, SilentUpstreamTimesOutWhileOthersAreServed) {
  RecordingUpstream healthy;
  RecordingUpstream silent(RecordingUpstream::Mode::silent);
  HarnessOptions o;
  o.readTimeout = o.writeTimeout = 120s;
  ProxyHarness proxy(proxySite("ok.test", healthy.url()), o);
  proxy.writeSite("silent.conf", proxySite("silent.test", silent.url()));
  proxy.reload();

  auto hung = std::async(std::launch::async, [&] { return get(proxy.port, "silent.test", "/", 90s); });
  for (int i = 0; i < 100 && silent.requests().empty(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(silent.requests().size(), 1u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(status(get(proxy.port, "ok.test")), "HTTP/1.1 200");
  // The response-header time limit (60 s) ends the wait with the 502 page.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(status(hung.get()), "HTTP/1.1 502");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 80s);
}

TEST(Faults, UnwritableLogDirSendsLinesToStandardError) {
  RecordingUpstream healthy;
  tc::testing::TempDir scratch;
  // A directory below a regular file can never be created, root or not.
  std::string blocker = scratch.write("file", "x");
  HarnessOptions o;
  o.logDir = blocker + "/logs";
  ProxyHarness proxy(proxySite("ok.test", healthy.url()), o);
  StderrCapture err(scratch.path() / "stderr");
  EXPECT_EQ(status(get(proxy.port, "ok.test", "/logged-path")), "HTTP/1.1 200");
  std::string text;
  for (int i = 0; i < 50 && text.find("/logged-path") == std::string::npos; ++i) {
    std::this_thread::sleep_for(20ms);
    text = err.text();
  }
  err.restore();
  EXPECT_NE(text.find("\"GET /logged-path\" 200"), std::string::npos) << text;
}

TEST(Faults, FullDiskForTheAccessLogLeavesAnswersAlone) {
  RecordingUpstream healthy;
  ProxyHarness proxy(proxySite("ok.test", healthy.url()));
  auto logDir = proxy.dir.path() / "log";
  std::filesystem::create_directories(logDir);
  std::filesystem::create_symlink("/dev/full", logDir / "ok.test.log");
  for (int i = 0; i < 3; ++i) {
    std::string a = get(proxy.port, "ok.test");
    EXPECT_EQ(status(a), "HTTP/1.1 200");
    EXPECT_NE(a.find("\r\n\r\n"), std::string::npos);
  }
}

TEST(Faults, UnwritableCertDirKeepsPlainServing) {
  RecordingUpstream healthy;
  tc::testing::TempDir scratch;
  std::string blocker = scratch.write("file", "x");
  // The harness puts CertDir in its own root; point it below a file instead.
  HarnessOptions o;
  o.tls = true;
  o.certDir = blocker + "/certs";
  ProxyHarness proxy(proxySite("ok.test", healthy.url()), o);
  // A TLS client for the site gets no certificate (none stored, none can be): the handshake
  // fails cleanly and plain HTTP goes on.
  std::string cmd = "curl -sk --max-time 10 -o /dev/null -w '%{http_code}' --resolve ok.test:" +
                    std::to_string(proxy.tlsPort) + ":127.0.0.1 https://ok.test:" +
                    std::to_string(proxy.tlsPort) + "/";
  std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(cmd.c_str(), "r"), ::pclose);
  char buf[64] = {};
  std::fgets(buf, sizeof buf, p.get());
  EXPECT_EQ(std::string(buf), "000");
  EXPECT_EQ(status(get(proxy.port, "ok.test")), "HTTP/1.1 200");
}

TEST(Faults, SiteFileRewrittenDuringReloadsNeverBreaksServing) {
  RecordingUpstream healthy;
  HarnessOptions o;
  o.reloadInterval = 5ms;
  const std::string site = proxySite("ok.test", healthy.url());
  ProxyHarness proxy(site, o);
  const auto path = proxy.dir.path() / "sites-enabled" / "site.conf";

  std::atomic<bool> stop{false};
  // Rewrites in place, the way an editor without atomic saves does: truncated, then the
  // first half, then the rest.
  std::thread writer([&] {
    while (!stop) {
      {
        std::ofstream out(path, std::ios::trunc);
        out << site.substr(0, site.size() / 2) << std::flush;
        std::this_thread::sleep_for(2ms);
        out << site.substr(site.size() / 2);
      }
      std::this_thread::sleep_for(3ms);
    }
  });
  int ok = 0, missing = 0, other = 0;
  auto until = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < until) {
    std::string s = status(get(proxy.port, "ok.test"));
    if (s == "HTTP/1.1 200") ++ok;
    else if (s == "HTTP/1.1 404") ++missing;  // a reload caught the file half-written
    else ++other;
  }
  stop = true;
  writer.join();
  EXPECT_GT(ok, 0);
  EXPECT_EQ(other, 0) << "answers other than 200 or a not-found page";
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(status(get(proxy.port, "ok.test")), "HTTP/1.1 200");
}

}  // namespace
