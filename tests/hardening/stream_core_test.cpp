// Every stream has deadlines and can be cancelled: a stalled HTTP/2 request or a shut window
// ends within the time-outs, a client that leaves (or resets its stream) takes its upstream
// exchange with it, and a stream's unsent output is bounded.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <thread>

#include "hardening/h2_client.hpp"
#include "hardening/proxy_harness.hpp"
#include "hardening/upstream.hpp"
#include "tls/acme_x509.hpp"
#include "tls/cert_manager.hpp"
#include "tls/cert_store.hpp"

namespace {
using namespace tc::hardening;
using namespace tc::hardening::h2;
using namespace std::chrono_literals;

constexpr const char* kHost = "core.test";
constexpr std::uint32_t kProtocolError = 1;
constexpr std::uint32_t kCancel = 8;

// Waits up to `limit` for the condition; true when it held.
template <class F>
bool within(std::chrono::milliseconds limit, F cond) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

void installCert(ProxyHarness& proxy) {
  auto cert = tc::acme::makeValidationCert(kHost, "test");
  ASSERT_TRUE(cert);
  std::string err;
  ASSERT_TRUE(proxy.server->manager->store().save(kHost, cert->certPem, cert->keyPem, err)) << err;
}

HarnessOptions tlsWithin(std::chrono::milliseconds read, std::chrono::milliseconds write) {
  HarnessOptions o;
  o.tls = true;
  o.readTimeout = read;
  o.writeTimeout = write;
  return o;
}

// The frames until the stream is reset or the connection ends; the RST_STREAM code, or -1.
long resetCode(Client& c, std::uint32_t stream) {
  while (auto f = c.next()) {
    if (f->type == RST_STREAM && f->stream == stream && f->payload.size() == 4)
      return (std::uint8_t(f->payload[0]) << 24) | (std::uint8_t(f->payload[1]) << 16) |
             (std::uint8_t(f->payload[2]) << 8) | std::uint8_t(f->payload[3]);
  }
  return -1;
}

int plainConnect(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

long residentKiB() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

TEST(StreamCore, StalledHttp2RequestsEndWithinTheReadTimeout) {
  RecordingUpstream upstream;
  ProxyHarness proxy(proxySite(kHost, upstream.url()), tlsWithin(1000ms, 10'000ms));
  installCert(proxy);

  // A body that never comes: the stream is reset, the connection stays usable.
  Client body(proxy.tlsPort, kHost);
  ASSERT_TRUE(body.send(frame(HEADERS, END_HEADERS, 1, getBlock(kHost, "/stalled-body"))));
  EXPECT_EQ(resetCode(body, 1), kCancel);
  ASSERT_TRUE(body.send(frame(HEADERS, END_HEADERS | END_STREAM, 3, getBlock(kHost, "/after"))));
  bool answered = false;
  while (auto f = body.next())
    if (f->type == HEADERS && f->stream == 3 && (answered = true)) break;
  EXPECT_TRUE(answered);

  // A header block whose CONTINUATION never comes: the connection ends.
  Client headers(proxy.tlsPort, kHost);
  ASSERT_TRUE(headers.send(frame(HEADERS, 0, 1, std::string("\x82\x87", 2))));
  const auto start = std::chrono::steady_clock::now();
  auto end = headers.readToEnd();
  EXPECT_TRUE(end.closed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4900ms);  // the client's own read limit
}

// A session without streams gives back its buffers after a moment and waits on the socket
// holding none; what arrives then, even the rest of a frame begun before the wait, is taken up
// where it stopped.
TEST(StreamCore, IdleSessionAnswersAfterGivingBackItsBuffers) {
  RecordingUpstream upstream;
  ProxyHarness proxy(proxySite(kHost, upstream.url()), tlsWithin(10'000ms, 10'000ms));
  installCert(proxy);
  Client c(proxy.tlsPort, kHost);
  auto answered = [&](std::uint32_t stream) {
    while (auto f = c.next())
      if (f->type == HEADERS && f->stream == stream) return true;
    return false;
  };
  for (std::uint32_t id : {1u, 3u}) {
    ASSERT_TRUE(c.send(frame(HEADERS, END_HEADERS | END_STREAM, id, getBlock(kHost, "/idle"))));
    EXPECT_TRUE(answered(id)) << id;
    std::this_thread::sleep_for(300ms);  // well past the idle trim
  }
  // A PING wakes the idle session without opening a stream: it is answered, and the session
  // gives its buffers back again before the next request.
  ASSERT_TRUE(c.send(frame(PING, 0, 0, std::string(8, 'p'))));
  bool acked = false;
  while (auto f = c.next())
    if (f->type == PING && (f->flags & ACK) && (acked = true)) {
      EXPECT_EQ(f->payload, std::string(8, 'p'));  // written where the idle session gave back pages
      break;
    }
  EXPECT_TRUE(acked);
  std::this_thread::sleep_for(300ms);
  const std::string split = frame(HEADERS, END_HEADERS | END_STREAM, 5, getBlock(kHost, "/split"));
  ASSERT_TRUE(c.send(split.substr(0, 11)));
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(c.send(split.substr(11)));
  EXPECT_TRUE(answered(5));
  EXPECT_EQ(upstream.requests().size(), 3u);
}

// A client that answers SETTINGS, as real ones do. When the session goes idle it asks the
// client to empty its header table, then lets go of nghttp2's state; the next request brings a
// new session to where the old one stood. The answers are decoded by one decoder across all of it:
// a new encoder's blocks must read right against the old entries.
TEST(StreamCore, IdleSessionLetsGoOfItsStateAndTakesUpWhereItLeft) {
  RecordingUpstream upstream;
  ProxyHarness proxy(proxySite(kHost, upstream.url()), tlsWithin(5000ms, 5000ms));
  installCert(proxy);
  Client c(proxy.tlsPort, kHost);
  nghttp2_hd_inflater* decoder = nullptr;
  ASSERT_EQ(nghttp2_hd_inflate_new(&decoder), 0);
  std::unique_ptr<nghttp2_hd_inflater, decltype(&nghttp2_hd_inflate_del)> owned(
      decoder, &nghttp2_hd_inflate_del);
  std::vector<std::uint32_t> tableSizes;  // SETTINGS_HEADER_TABLE_SIZE values the server sent
  // A SETTINGS frame of the server's is acknowledged, its table sizes noted; false for any
  // other frame.
  auto acknowledged = [&](const Frame& f) {
    if (f.type != SETTINGS || (f.flags & ACK)) return false;
    for (std::size_t i = 0; i + 6 <= f.payload.size(); i += 6)
      if (f.payload[i] == 0 && f.payload[i + 1] == 1)
        tableSizes.push_back((std::uint8_t(f.payload[i + 4]) << 8) |
                             std::uint8_t(f.payload[i + 5]));
    EXPECT_TRUE(c.send(frame(SETTINGS, ACK, 0)));
    return true;
  };
  // The frames up to the given stream's answer head, acknowledging SETTINGS on the way; the
  // head's :status, or "" if none came.
  auto answer = [&](std::uint32_t stream) -> std::string {
    while (auto f = c.next()) {
      if (acknowledged(*f) || f->type != HEADERS || f->stream != stream) continue;
      std::string status;
      auto* in = reinterpret_cast<std::uint8_t*>(f->payload.data());
      std::size_t left = f->payload.size();
      while (true) {
        nghttp2_nv nv;
        int flags = 0;
        ssize_t n = nghttp2_hd_inflate_hd2(decoder, &nv, &flags, in, left, 1);
        if (n < 0) return "undecodable";
        in += n;
        left -= static_cast<std::size_t>(n);
        if (flags & NGHTTP2_HD_INFLATE_EMIT) {
          if (std::string_view(reinterpret_cast<char*>(nv.name), nv.namelen) == ":status")
            status.assign(reinterpret_cast<char*>(nv.value), nv.valuelen);
        }
        if (flags & NGHTTP2_HD_INFLATE_FINAL) break;
      }
      nghttp2_hd_inflate_end_headers(decoder);
      return status;
    }
    return "";
  };
  const std::string kept = std::string("\x40\x06x-kept\x03one", 12);  // literal, indexed
  const std::string keptIndexed = "\xbe";                             // that entry, index 62
  ASSERT_TRUE(c.send(frame(HEADERS, END_HEADERS | END_STREAM, 1, getBlock(kHost, "/a") + kept)));
  EXPECT_EQ(answer(1), "200");
  const std::size_t entriesAfterFirst = nghttp2_hd_inflate_get_num_table_entries(decoder);

  // At the idle trim: SETTINGS with a table of 0, then of 4096.
  c.setTimeout(2500ms);
  while (tableSizes.size() < 2) {
    auto f = c.next();
    ASSERT_TRUE(f) << "no request to empty the header table";
    acknowledged(*f);
  }
  EXPECT_EQ(tableSizes, (std::vector<std::uint32_t>{0, 4096}));
  std::this_thread::sleep_for(300ms);  // the acknowledgements bring the trim: let go of

  // The client's next block starts with both size updates, and indexes its field again.
  const std::string updates("\x20\x3f\xe1\x1f", 4);
  ASSERT_TRUE(
      c.send(frame(HEADERS, END_HEADERS | END_STREAM, 3, updates + getBlock(kHost, "/b") + kept)));
  EXPECT_EQ(answer(3), "200");
  // A new encoder sends its fields in full again: the decoder's table grows as it did at first
  // (61 entries are the static table).
  const std::size_t entriesAfterSecond = nghttp2_hd_inflate_get_num_table_entries(decoder);
  EXPECT_EQ(entriesAfterSecond - entriesAfterFirst, entriesAfterFirst - 61);
  ASSERT_TRUE(
      c.send(frame(HEADERS, END_HEADERS | END_STREAM, 5, getBlock(kHost, "/c") + keptIndexed)));
  EXPECT_EQ(answer(5), "200");
  const auto got = upstream.requests();
  ASSERT_EQ(got.size(), 3u);
  for (const auto& r : got) EXPECT_NE(r.raw.find("X-Kept: one\r\n"), std::string::npos) << r.raw;

  // Let go of again (the client asked once more, and acknowledges); at the read timeout the
  // session comes back to say GOAWAY, naming the last stream.
  c.setTimeout(7000ms);
  std::optional<Frame> goaway;
  while (auto f = c.next()) {
    if (!acknowledged(*f) && f->type == GOAWAY && (goaway = f)) break;
  }
  ASSERT_TRUE(goaway);
  ASSERT_EQ(goaway->payload.size(), 8u);
  EXPECT_EQ(goaway->payload, be32(5) + be32(0));
}

// A session that rests after its last answer still keeps its time: at the read timeout it
// says GOAWAY, and closes.
TEST(StreamCore, RestingSessionSaysGoawayAtItsReadTimeout) {
  RecordingUpstream upstream;
  ProxyHarness proxy(proxySite(kHost, upstream.url()), tlsWithin(1000ms, 1000ms));
  installCert(proxy);
  Client c(proxy.tlsPort, kHost);
  ASSERT_TRUE(c.send(frame(HEADERS, END_HEADERS | END_STREAM, 1, getBlock(kHost, "/rest"))));
  bool answered = false;
  while (auto f = c.next())
    if (f->type == HEADERS && f->stream == 1 && (answered = true)) break;
  ASSERT_TRUE(answered);
  const auto start = std::chrono::steady_clock::now();
  auto end = c.readToEnd();
  EXPECT_TRUE(end.goaway);
  EXPECT_EQ(end.error, 0u);
  EXPECT_TRUE(end.closed);
  EXPECT_GT(std::chrono::steady_clock::now() - start, 700ms);
}

TEST(StreamCore, ShutWindowResetsTheStreamAfterTheWriteTimeout) {
  tc::testing::TempDir files;
  files.write("site/big.bin", std::string(1 << 20, 'x'));
  ProxyHarness proxy("server_name " + std::string(kHost) + "\nlocation / {\n  static " +
                         (files.path() / "site").string() + "\n}\n",
                     tlsWithin(10'000ms, 1000ms));
  installCert(proxy);
  Client c(proxy.tlsPort, kHost);
  // SETTINGS_INITIAL_WINDOW_SIZE 0: no DATA may leave on any stream.
  ASSERT_TRUE(c.send(frame(SETTINGS, 0, 0, std::string("\x00\x04\x00\x00\x00\x00", 6))));
  ASSERT_TRUE(c.send(frame(HEADERS, END_HEADERS | END_STREAM, 1, getBlock(kHost, "/big.bin"))));
  EXPECT_EQ(resetCode(c, 1), kCancel);
}

// Large answers on six streams at once: their DATA frames share the session's writes. Each
// body arrives whole and in order.
TEST(StreamCore, InterleavedLargeAnswersArriveWhole) {
  tc::testing::TempDir files;
  std::mt19937 rng(11);
  std::string big(1 << 20, '\0'), mid(300'000, '\0');
  for (char& c : big) c = static_cast<char>(rng());
  for (char& c : mid) c = static_cast<char>(rng());
  files.write("site/big.bin", big);
  files.write("site/mid.bin", mid);
  ProxyHarness proxy("server_name " + std::string(kHost) + "\nlocation / {\n  static " +
                         (files.path() / "site").string() + "\n}\n",
                     tlsWithin(10'000ms, 10'000ms));
  installCert(proxy);
  Client c(proxy.tlsPort, kHost);
  // Windows wide open: 16 MiB for each stream and for the connection.
  ASSERT_TRUE(c.send(frame(SETTINGS, 0, 0, std::string("\x00\x04\x01\x00\x00\x00", 6)) +
                     frame(WINDOW_UPDATE, 0, 0, be32(16u << 20))));
  std::map<std::uint32_t, const std::string*> want;
  std::string burst;
  for (std::uint32_t id = 1; id <= 11; id += 2) {
    const bool isBig = id % 4 == 1;
    want[id] = isBig ? &big : &mid;
    burst += frame(HEADERS, END_HEADERS | END_STREAM, id, getBlock(kHost, isBig ? "/big.bin" : "/mid.bin"));
  }
  ASSERT_TRUE(c.send(burst));
  std::map<std::uint32_t, std::string> got;
  std::size_t ended = 0;
  while (ended < want.size()) {
    auto f = c.next();
    ASSERT_TRUE(f) << "ended " << ended;
    if (f->type == DATA) got[f->stream] += f->payload;
    if ((f->type == DATA || f->type == HEADERS) && (f->flags & END_STREAM)) ++ended;
  }
  for (const auto& [id, body] : want) EXPECT_TRUE(got[id] == *body) << "stream " << id;
}

// A small proxied answer leaves from its handler's end, in a send of its own where the socket
// takes it. Behind a client that reads nothing, the socket fills: what it did not take must
// follow, in order, for every stream.
TEST(StreamCore, SmallAnswersBehindAFullSocketArriveWhole) {
  RecordingUpstream upstream;  // echoes each body
  HarnessOptions small = tlsWithin(10'000ms, 10'000ms);
  small.sendBuffer = 4096;
  ProxyHarness proxy(proxySite(kHost, upstream.url()), small);
  installCert(proxy);
  Client c(proxy.tlsPort, kHost, 4096);
  ASSERT_TRUE(c.send(frame(SETTINGS, 0, 0, std::string("\x00\x04\x01\x00\x00\x00", 6)) +
                     frame(WINDOW_UPDATE, 0, 0, be32(16u << 20))));
  std::mt19937 rng(7);
  const std::string postHead = std::string("\x83\x87", 2) + literal(1, "", kHost) + literal(4, "", "/echo");
  // One request at a time, so each answer finds the session's writer idle.
  constexpr std::uint32_t kStreams = 40;
  std::map<std::uint32_t, std::string> sent;
  for (std::uint32_t i = 0; i < kStreams; ++i) {
    const std::uint32_t id = 2 * i + 1;
    std::string body(12'000, '\0');
    for (char& ch : body) ch = static_cast<char>(rng());
    ASSERT_TRUE(c.send(frame(HEADERS, END_HEADERS, id, postHead) + frame(DATA, END_STREAM, id, body)));
    sent[id] = std::move(body);
    std::this_thread::sleep_for(10ms);
  }
  std::map<std::uint32_t, std::string> got;
  std::size_t ended = 0;
  while (ended < kStreams) {
    auto f = c.next();
    ASSERT_TRUE(f) << "ended " << ended;
    if (f->type == DATA) got[f->stream] += f->payload;
    if ((f->type == DATA || f->type == HEADERS) && (f->flags & END_STREAM)) ++ended;
  }
  for (const auto& [id, body] : sent) EXPECT_TRUE(got[id] == body) << "stream " << id;
}

// 100 streams, each asking for 1 MiB while the client's window stays shut: the server keeps
// a bounded queue per stream instead of every answer.
TEST(StreamCore, ShutWindowKeepsUnsentOutputBounded) {
  tc::testing::TempDir files;
  files.write("site/big.bin", std::string(1 << 20, 'x'));
  ProxyHarness proxy("server_name " + std::string(kHost) + "\nlocation / {\n  static " +
                         (files.path() / "site").string() + "\n}\n",
                     tlsWithin(30'000ms, 30'000ms));
  installCert(proxy);
  Client c(proxy.tlsPort, kHost);
  c.setTimeout(2000ms);
  ASSERT_TRUE(c.send(frame(SETTINGS, 0, 0, std::string("\x00\x04\x00\x00\x00\x00", 6))));
  const long before = residentKiB();
  std::string burst;
  for (std::uint32_t id = 1; id < 200; id += 2)
    burst += frame(HEADERS, END_HEADERS | END_STREAM, id, getBlock(kHost, "/big.bin"));
  ASSERT_TRUE(c.send(burst));
  int heads = 0;
  while (auto f = c.next())
    if (f->type == HEADERS) ++heads;
  EXPECT_EQ(heads, 100);
  std::this_thread::sleep_for(300ms);
  // Unbounded, the answers alone would take 100 MiB.
  EXPECT_LT(residentKiB() - before, 40 * 1024);
}

TEST(StreamCore, LowerStreamIdIsAConnectionError) {
  RecordingUpstream upstream(RecordingUpstream::Mode::silent);
  ProxyHarness proxy(proxySite(kHost, upstream.url()), tlsWithin(5000ms, 5000ms));
  installCert(proxy);
  Client c(proxy.tlsPort, kHost);
  ASSERT_TRUE(c.send(frame(HEADERS, END_HEADERS | END_STREAM, 5, getBlock(kHost, "/five"))));
  ASSERT_TRUE(c.send(frame(HEADERS, END_HEADERS | END_STREAM, 3, getBlock(kHost, "/three"))));
  auto end = c.readToEnd();
  EXPECT_TRUE(end.goaway);
  EXPECT_EQ(end.error, kProtocolError);
}

// The upstream sleeps on the request; the client leaves. The upstream sees its connection
// closed at once instead of at its own answer time-out, and nothing is logged.
TEST(StreamCore, ClientLeavingAbandonsTheUpstreamExchange) {
  RecordingUpstream upstream(RecordingUpstream::Mode::silent);
  tc::testing::TempDir logs;
  HarnessOptions o = tlsWithin(30'000ms, 30'000ms);
  o.logDir = logs.path().string();
  ProxyHarness proxy(proxySite(kHost, upstream.url()), o);
  installCert(proxy);

  int fd = plainConnect(proxy.port);
  ASSERT_GE(fd, 0);
  const std::string get = "GET /h1 HTTP/1.1\r\nHost: " + std::string(kHost) + "\r\n\r\n";
  ASSERT_EQ(::send(fd, get.data(), get.size(), 0), static_cast<ssize_t>(get.size()));
  ASSERT_TRUE(within(3000ms, [&] { return upstream.requests().size() == 1; }));
  ::close(fd);
  EXPECT_TRUE(within(1500ms, [&] { return upstream.closedConnections() == 1; }))
      << "HTTP/1.1: the upstream connection outlived its client";

  Client c(proxy.tlsPort, kHost);
  ASSERT_TRUE(c.send(frame(HEADERS, END_HEADERS | END_STREAM, 1, getBlock(kHost, "/h2"))));
  ASSERT_TRUE(within(3000ms, [&] { return upstream.requests().size() == 2; }));
  ASSERT_TRUE(c.send(frame(RST_STREAM, 0, 1, be32(kCancel))));
  EXPECT_TRUE(within(1500ms, [&] { return upstream.closedConnections() == 2; }))
      << "HTTP/2: a reset stream kept its upstream exchange";

  std::this_thread::sleep_for(200ms);
  for (const auto& entry : std::filesystem::directory_iterator(logs.path())) {
    std::ifstream in(entry.path());
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text.find("/h1"), std::string::npos) << entry.path();
    EXPECT_EQ(text.find("/h2"), std::string::npos) << entry.path();
  }
}

}  // namespace
