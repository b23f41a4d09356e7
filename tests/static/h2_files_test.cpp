// Large files over HTTP/2 and TLS: read into the frames as they leave, so streams of one
// connection at different offsets, ranges and a file that shrinks mid-answer must all come out
// right (the last as a reset stream, never as bytes the file did not have).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <thread>

#include "config/temp_dir.hpp"
#include "hardening/h2_client.hpp"
#include "hardening/proxy_harness.hpp"
#include "tls/acme_x509.hpp"
#include "tls/cert_manager.hpp"
#include "tls/cert_store.hpp"

namespace {
using namespace tc::hardening;
using namespace tc::hardening::h2;

constexpr const char* kHost = "files.test";
constexpr std::uint32_t kInternalError = 2;

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string randomBytes(std::size_t n) {
  std::mt19937 rng(11);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

std::string shell(const std::string& cmd) {
  std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(cmd.c_str(), "r"), ::pclose);
  std::string out;
  char buf[4096];
  std::size_t n;
  while (p && (n = std::fread(buf, 1, sizeof buf, p.get())) > 0) out.append(buf, n);
  return out;
}

class H2Files : public ::testing::Test {
 protected:
  void SetUp() override {
    content = randomBytes(3u << 20);
    www.write("big.bin", content);
    www.write("small.txt", "small");
    auto cert = tc::acme::makeValidationCert(kHost, "test");
    ASSERT_TRUE(cert);
    std::string err;
    ASSERT_TRUE(proxy.server->manager->store().save(kHost, cert->certPem, cert->keyPem, err)) << err;
  }

  std::string url(const std::string& path) const {
    return "https://" + std::string(kHost) + ":" + std::to_string(proxy.tlsPort) + path;
  }
  std::string curlBase() const {
    return "curl -sk --http2 --max-time 30 --resolve " + std::string(kHost) + ":" +
           std::to_string(proxy.tlsPort) + ":127.0.0.1 ";
  }
  std::string logged() const { return readFile(proxy.dir.path() / "log" / (std::string(kHost) + ".log")); }

  tc::testing::TempDir www;
  std::string content;
  ProxyHarness proxy{"server_name " + std::string(kHost) + "\nlocation / {\n  static " +
                         www.path().string() + "\n}\n",
                     [] {
                       HarnessOptions o;
                       o.tls = true;
                       o.writeTimeout = std::chrono::milliseconds(1500);
                       return o;
                     }()};
};

TEST_F(H2Files, StreamsOfOneConnectionRangesAndHeadMatchTheFile) {
  // Three answers at once on one connection, each at its own place in the same file.
  const auto dir = www.path();
  auto get = [&](const std::string& name, const std::string& extra = "") {
    return curlBase() + extra + "-w '%{http_code} %{num_connects}\\n' -o " + (dir / name).string() +
           " " + url("/big.bin");
  };
  const std::string out = shell("curl -Z --parallel-immediate " + get("a").substr(5) + " --next " +
                                get("b").substr(5) + " --next " + get("c", "-r 1000003-2500000 ").substr(5));
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3) << out;
  EXPECT_NE(out.find("200"), std::string::npos) << out;
  EXPECT_NE(out.find("206"), std::string::npos) << out;
  EXPECT_TRUE(readFile(dir / "a") == content) << "first whole download differs";
  EXPECT_TRUE(readFile(dir / "b") == content) << "second whole download differs";
  EXPECT_TRUE(readFile(dir / "c") == content.substr(1000003, 1500000 - 2)) << "range differs";

  const std::string head = shell(curlBase() + "-I " + url("/big.bin"));
  EXPECT_NE(head.find("content-length: " + std::to_string(content.size())), std::string::npos) << head;

  // Access lines leave their loop's buffer within moments.
  const std::string whole = "\"GET /big.bin\" 200 " + std::to_string(content.size()) + " ";
  std::string log;
  for (int i = 0; i < 100 && (log = logged()).find("HEAD") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_NE(log.find(whole), log.rfind(whole)) << "two whole answers, each logged with its size\n" << log;
  EXPECT_NE(log.find("\"GET /big.bin\" 206 1499998 "), std::string::npos) << log;
  EXPECT_NE(log.find("\"HEAD /big.bin\" 200 0 "), std::string::npos) << log;
}

// The client's window holds the answer back, the file is cut short, and the window opens: the
// stream is reset after the bytes the file still had, and the connection serves on.
TEST_F(H2Files, AFileThatShrinksMidAnswerResetsItsStream) {
  Client c(proxy.tlsPort, kHost);
  c.send(frame(HEADERS, END_HEADERS | END_STREAM, 1, getBlock(kHost, "/big.bin")));
  std::string body;
  bool headers = false;
  while (body.size() < 65535) {
    auto f = c.next();
    ASSERT_TRUE(f) << "the first window's worth did not come";
    if (f->type == HEADERS && f->stream == 1) headers = true;
    if (f->type == DATA && f->stream == 1) body += f->payload;
  }
  ASSERT_TRUE(headers);
  const std::size_t kept = 100 * 1024;
  std::filesystem::resize_file(www.path() / "big.bin", kept);
  c.send(frame(WINDOW_UPDATE, 0, 0, be32(8u << 20)) + frame(WINDOW_UPDATE, 0, 1, be32(8u << 20)));

  std::optional<std::uint32_t> reset;
  bool ended = false;
  while (!reset && !ended) {
    auto f = c.next();
    ASSERT_TRUE(f) << "neither a reset nor an end came; " << body.size() << " bytes";
    if (f->stream != 1) continue;
    if (f->type == DATA) {
      body += f->payload;
      ended = (f->flags & END_STREAM) != 0;
    }
    if (f->type == RST_STREAM && f->payload.size() == 4)
      reset = (std::uint8_t(f->payload[0]) << 24) | (std::uint8_t(f->payload[1]) << 16) |
              (std::uint8_t(f->payload[2]) << 8) | std::uint8_t(f->payload[3]);
  }
  EXPECT_FALSE(ended) << "a cut file must not end as a whole answer";
  EXPECT_EQ(reset, kInternalError);
  EXPECT_LE(body.size(), kept);
  EXPECT_TRUE(body == content.substr(0, body.size())) << "bytes the file never had were sent";

  c.send(frame(HEADERS, END_HEADERS | END_STREAM, 3, getBlock(kHost, "/small.txt")));
  std::string small;
  while (true) {
    auto f = c.next();
    ASSERT_TRUE(f) << "the connection stopped serving";
    if (f->stream != 3 || f->type != DATA) continue;
    small += f->payload;
    if (f->flags & END_STREAM) break;
  }
  EXPECT_EQ(small, "small");
}

// A client that never opens its window again holds the answer only until the write deadline:
// then the stream is reset and the connection serves on.
TEST_F(H2Files, AStalledReaderLosesItsStreamAtTheDeadline) {
  Client c(proxy.tlsPort, kHost);
  c.send(frame(HEADERS, END_HEADERS | END_STREAM, 1, getBlock(kHost, "/big.bin")));
  const auto start = std::chrono::steady_clock::now();
  std::optional<std::uint32_t> reset;
  while (!reset) {
    auto f = c.next();
    ASSERT_TRUE(f) << "no reset came";
    if (f->stream == 1 && f->type == RST_STREAM) reset = 0;
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  // The connection's window went to the reset stream: the credit a reading client gives back.
  c.send(frame(WINDOW_UPDATE, 0, 0, be32(1u << 20)) +
         frame(HEADERS, END_HEADERS | END_STREAM, 3, getBlock(kHost, "/small.txt")));
  while (true) {
    auto f = c.next();
    ASSERT_TRUE(f) << "the connection stopped serving";
    if (f->stream == 3 && f->type == DATA && (f->flags & END_STREAM)) break;
  }
}

}  // namespace
