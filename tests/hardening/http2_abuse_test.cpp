// HTTP/2 abuse over real TLS: each attack ends in a GOAWAY, a stream reset or a close, and a
// well-behaved client is served all along.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>

#include "hardening/h2_client.hpp"
#include "hardening/proxy_harness.hpp"
#include "hardening/upstream.hpp"
#include "tls/acme_x509.hpp"
#include "tls/cert_manager.hpp"
#include "tls/cert_store.hpp"

namespace {
using namespace tc::hardening;
using namespace tc::hardening::h2;

constexpr const char* kHost = "h2.test";
constexpr std::uint32_t kFlowControlError = 3;
constexpr std::uint32_t kRefusedStream = 7;

HarnessOptions tlsOptions() {
  HarnessOptions o;
  o.tls = true;
  return o;
}

class Http2Abuse : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cert = tc::acme::makeValidationCert(kHost, "test");
    ASSERT_TRUE(cert);
    std::string err;
    ASSERT_TRUE(proxy.server->manager->store().save(kHost, cert->certPem, cert->keyPem, err)) << err;
  }

  // A well-behaved client: curl over HTTP/2. "<status> <version>".
  std::string politeRequest() {
    std::string cmd = "curl -sk --http2 --max-time 10 -o /dev/null -w '%{http_code} %{http_version}' "
                      "--resolve h2.test:" + std::to_string(proxy.tlsPort) +
                      ":127.0.0.1 https://h2.test:" + std::to_string(proxy.tlsPort) + "/polite";
    std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(cmd.c_str(), "r"), ::pclose);
    std::string out;
    char buf[256];
    while (p && std::fgets(buf, sizeof buf, p.get())) out += buf;
    return out;
  }

  RecordingUpstream upstream;
  ProxyHarness proxy{proxySite(kHost, upstream.url()), tlsOptions()};
};

// Headers of a request that stays open (no END_STREAM): its handler waits for the body.
std::string openRequest(std::uint32_t stream) {
  return frame(HEADERS, END_HEADERS, stream, getBlock(kHost, "/open"));
}

TEST_F(Http2Abuse, PoliteClientIsServed) {
  EXPECT_EQ(politeRequest(), "200 2");
}

TEST_F(Http2Abuse, FloodsEndTheConnection) {
  struct Case {
    const char* what;
    std::function<std::string()> burst;  // sent repeatedly until the server stops taking it
  } cases[] = {
      {"rapid reset",
       [] {
         static std::uint32_t id = 1;
         std::string out;
         for (int i = 0; i < 100; ++i, id += 2)
           out += frame(HEADERS, END_HEADERS | END_STREAM, id, getBlock(kHost)) +
                  frame(RST_STREAM, 0, id, be32(8));
         return out;
       }},
      {"CONTINUATION flood",
       [] {
         std::string out = frame(HEADERS, 0, 1, std::string("\x82\x87", 2));
         for (int i = 0; i < 200; ++i) out += frame(CONTINUATION, 0, 1);
         return out;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Client abuser(proxy.tlsPort, kHost);
    abuser.setTimeout(std::chrono::milliseconds(3000));
    int sent = 0;
    while (sent < 200 && abuser.send(c.burst())) ++sent;
    EXPECT_EQ(politeRequest(), "200 2");
    auto end = abuser.readToEnd();
    EXPECT_TRUE(end.closed) << "the server kept the flooding connection open";
    // A stream reset within the read that opened it never reaches the upstream: a thousand
    // connects per flooding connection would crowd out everyone else's.
    EXPECT_LT(upstream.connections(), 50u);
  }
  EXPECT_EQ(politeRequest(), "200 2");
}

// The kernel may buffer every acknowledgement of a flood from a client that never reads, so
// an outbound-queue limit alone would not end it.
TEST_F(Http2Abuse, ControlFrameFloodsEndTheConnection) {
  for (auto type : {SETTINGS, PING}) {
    Client abuser(proxy.tlsPort, kHost);
    abuser.setTimeout(std::chrono::milliseconds(3000));
    std::string burst;
    for (int i = 0; i < 500; ++i) burst += frame(type, 0, 0, type == PING ? std::string(8, 'p') : std::string());
    for (int sent = 0; sent < 200 && abuser.send(burst); ++sent) {
    }
    EXPECT_EQ(politeRequest(), "200 2");
    EXPECT_TRUE(abuser.readToEnd().closed);
  }
  // A keep-alive burst is not a flood: every ping is answered and the connection stays.
  Client pinger(proxy.tlsPort, kHost);
  std::string pings;
  for (int i = 0; i < 100; ++i) pings += frame(PING, 0, 0, std::string(8, 'k'));
  ASSERT_TRUE(pinger.send(pings));
  int acks = 0;
  while (acks < 100) {
    auto f = pinger.next();
    if (!f) break;
    if (f->type == PING && (f->flags & ACK)) ++acks;
    EXPECT_NE(f->type, GOAWAY);
  }
  EXPECT_EQ(acks, 100);
}

TEST_F(Http2Abuse, WindowOverflowIsAFlowControlError) {
  {  // the connection window
    Client c(proxy.tlsPort, kHost);
    c.send(frame(WINDOW_UPDATE, 0, 0, be32(0x7fffffff)) + frame(WINDOW_UPDATE, 0, 0, be32(0x7fffffff)));
    auto end = c.readToEnd();
    EXPECT_TRUE(end.goaway);
    EXPECT_EQ(end.error, kFlowControlError);
    EXPECT_TRUE(end.closed);
  }
  EXPECT_EQ(politeRequest(), "200 2");
}

TEST_F(Http2Abuse, StreamWindowOverflowResetsOnlyThatStream) {
  {  // one stream's window: that stream is reset, the connection goes on
    Client c(proxy.tlsPort, kHost);
    c.send(openRequest(1) + frame(WINDOW_UPDATE, 0, 1, be32(0x7fffffff)) +
           frame(WINDOW_UPDATE, 0, 1, be32(0x7fffffff)));
    c.setTimeout(std::chrono::milliseconds(2000));
    bool reset = false;
    while (auto f = c.next()) {
      if (f->type == RST_STREAM && f->stream == 1) {
        reset = true;
        EXPECT_EQ(f->payload, be32(kFlowControlError));
        break;
      }
    }
    EXPECT_TRUE(reset);
    c.send(frame(HEADERS, END_HEADERS | END_STREAM, 3, getBlock(kHost)));
    bool answered = false;
    while (auto f = c.next()) {
      if (f->type == HEADERS && f->stream == 3) {
        answered = true;
        break;
      }
    }
    EXPECT_TRUE(answered) << "the connection did not go on after the stream error";
  }
}

TEST_F(Http2Abuse, StreamsBeyondTheAdvertisedLimitAreRefused) {
  Client c(proxy.tlsPort, kHost);
  // Acknowledge the server's settings so its limit is in force.
  while (auto f = c.next()) {
    if (f->type == SETTINGS && !(f->flags & ACK)) {
      c.send(frame(SETTINGS, ACK, 0));
      break;
    }
  }
  std::string burst;
  for (std::uint32_t id = 1; id < 2 * 300; id += 2) burst += openRequest(id);
  c.send(burst);
  c.setTimeout(std::chrono::milliseconds(2000));
  int refused = 0;
  bool goaway = false;
  while (auto f = c.next()) {
    if (f->type == RST_STREAM && f->payload == be32(kRefusedStream)) ++refused;
    if (f->type == GOAWAY) goaway = true;
  }
  EXPECT_TRUE(refused > 0 || goaway) << "300 open streams were all accepted";
  EXPECT_EQ(politeRequest(), "200 2");
}

TEST_F(Http2Abuse, HeaderBlockOverTheLimitIsRefused) {
  Client c(proxy.tlsPort, kHost);
  std::string block = getBlock(kHost, "/big-headers");
  for (int i = 0; i < 10; ++i)
    block += literal(0, "x-filler-" + std::to_string(i), std::string(8000, 'a'));
  // Split into frames of at most 16 KiB: HEADERS then CONTINUATIONs.
  std::string out;
  std::size_t off = 0;
  while (off < block.size()) {
    std::size_t n = std::min<std::size_t>(16384, block.size() - off);
    bool last = off + n == block.size();
    out += frame(off == 0 ? HEADERS : CONTINUATION,
                 static_cast<std::uint8_t>((last ? END_HEADERS : 0) | (off == 0 ? END_STREAM : 0)), 1,
                 block.substr(off, n));
    off += n;
  }
  c.send(out);
  c.setTimeout(std::chrono::milliseconds(5000));  // generous: CI may be busy
  bool refused = false;
  bool answered = false;
  while (auto f = c.next()) {
    if ((f->type == RST_STREAM && f->stream == 1) || f->type == GOAWAY) refused = true;
    if (f->type == HEADERS && f->stream == 1) answered = true;
  }
  EXPECT_TRUE(refused);
  EXPECT_FALSE(answered);
  EXPECT_EQ(upstream.connections(), 0u);
  EXPECT_EQ(politeRequest(), "200 2");
}

}  // namespace
