// The request path over HTTPS with HTTP/2, driven by curl.
#include <sys/wait.h>

#include <cstdio>

#include "reqpath/reqpath.hpp"
#include "tls/cert_manager.hpp"
#include "tls/cert_store.hpp"

namespace tc::test {
namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct CommandResult {
  int status = -1;
  std::string out;
};

CommandResult run(const std::string& cmd) {
  CommandResult r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

class ReqPathH2 : public ReqPath {
 protected:
  void startTLS(assembly::LoopListeners& listeners) override {
    const std::string key = root / "key.pem", crt = root / "crt.pem";
    auto gen = run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
                   "-subj /CN=app.test -addext subjectAltName=DNS:app.test -keyout " + key +
                   " -out " + crt + " 2>&1");
    ASSERT_EQ(gen.status, 0) << gen.out;
    std::string err;
    ASSERT_TRUE(server->manager->store().save("app.test", readFile(crt), readFile(key), err)) << err;
    listeners.secure.push_back(listen::openListener(ioc.get_executor(), "127.0.0.1", 0, err));
    ASSERT_TRUE(err.empty()) << err;
    tlsPort = listeners.secure.back().local_endpoint().port();
  }

  // curl over HTTP/2 with the answer's head (-i) and the exit status.
  CommandResult curl(const std::string& path, const std::string& args = "") {
    const std::string p = std::to_string(tlsPort);
    return run("curl -sk -i --http2 --max-time 20 --resolve app.test:" + p + ":127.0.0.1 " + args +
               " https://app.test:" + p + path + " 2>&1");
  }

  unsigned short tlsPort = 0;
};

TEST_F(ReqPathH2, ForwardsOverHttp2AndResetsABrokenBody) {
  auto ok = curl("/h2/x?y=1", "-H 'X-Forwarded-Proto: http'");
  ASSERT_EQ(ok.status, 0) << ok.out;
  EXPECT_NE(ok.out.find("HTTP/2 200"), std::string::npos) << ok.out;
  EXPECT_NE(ok.out.find("x-powered-by: TallowCrest-Proxy/4.0.0"), std::string::npos) << ok.out;
  EXPECT_NE(ok.out.find("hello /h2/x?y=1"), std::string::npos);
  Received got = upstream->last();
  EXPECT_EQ(got.target, "/h2/x?y=1");
  EXPECT_EQ(got.get("Host"), "app.test:" + std::to_string(tlsPort));
  EXPECT_EQ(got.get("X-Forwarded-Proto"), "https");
  EXPECT_EQ(got.get("X-Forwarded-For"), "127.0.0.1");

  auto upload = curl("/h2/up", "--data-binary @" + std::string(root / "crt.pem"));
  ASSERT_EQ(upload.status, 0) << upload.out;
  EXPECT_EQ(upstream->last().body, readFile(root / "crt.pem"));

  // The body breaks off after the status: the stream is reset, nothing is logged for it.
  const auto logs = logCount("app.test");
  auto broken = curl("/h2/die");
  EXPECT_NE(broken.status, 0) << broken.out;
  EXPECT_EQ(logCount("app.test"), logs);
  EXPECT_EQ(curl("/h2/after").status, 0);

  auto gateway = curl("/dead/h2");
  EXPECT_NE(gateway.out.find("HTTP/2 502"), std::string::npos) << gateway.out;
}

// Streams of one connection are filled into the room earlier streams left: nothing of one
// stream's request or answer fields shows in the next.
TEST_F(ReqPathH2, StreamsOfOneConnectionSeeOnlyTheirOwnFields) {
  const std::string p = std::to_string(tlsPort);
  const std::string base = "curl -sk -i --http2 --max-time 20 --resolve app.test:" + p +
                           ":127.0.0.1 -w 'connects=%{num_connects}\\n' ";
  auto both = run(base + "-H 'X-Only-First: yes' https://app.test:" + p + "/h2/first --next " +
                  base + "https://app.test:" + p + "/api/second 2>&1");
  ASSERT_EQ(both.status, 0) << both.out;
  const std::size_t split = both.out.find("HTTP/2 200", 1);
  ASSERT_NE(split, std::string::npos) << both.out;
  const std::string first = both.out.substr(0, split), second = both.out.substr(split);
  EXPECT_NE(second.find("connects=0"), std::string::npos) << "not one connection:\n" << both.out;
  EXPECT_NE(first.find("x-frame-options: DENY"), std::string::npos) << first;
  EXPECT_NE(first.find("x-loc: root"), std::string::npos) << first;
  EXPECT_EQ(second.find("x-frame-options"), std::string::npos) << second;
  EXPECT_NE(second.find("x-loc: api"), std::string::npos) << second;
  const auto got = upstream->received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].get("X-Only-First"), "yes");
  EXPECT_EQ(got[1].get("X-Only-First"), "");
  EXPECT_EQ(got[1].target, "/api/second");
}

}  // namespace
}  // namespace tc::test
