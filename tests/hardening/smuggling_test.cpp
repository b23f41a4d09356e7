// Request smuggling: every ambiguous or malformed framing is refused with 400 and a closed
// connection before any upstream hears of it; what does pass reaches the upstream re-framed.
#include <gtest/gtest.h>

#include "hardening/proxy_harness.hpp"
#include "hardening/upstream.hpp"

namespace {
using namespace tc::hardening;
namespace asio = boost::asio;

// The raw requests below spell this host out instead of using the constant, so a change here must
// be made in each of them and in kSmuggled too.
constexpr const char* kHost = "smuggle.test";
// Sent right behind every hostile request: it must never be answered or forwarded.
const std::string kSmuggled = "GET /smuggled HTTP/1.1\r\nHost: smuggle.test\r\n\r\n";

// GoogleTest builds a new fixture for each test, so every test starts with its own upstream and
// proxy, and what the upstream recorded comes from that test alone.
class Smuggling : public ::testing::Test {
 protected:
  // Must stay declared before proxy: the proxy's site file is built from upstream.url(), and
  // members are destroyed in reverse order, so the proxy's loops are stopped and joined while the
  // upstream still exists.
  RecordingUpstream upstream;
  ProxyHarness proxy{proxySite(kHost, upstream.url())};
};

// Each case gets a connection of its own, but all share one proxy and one upstream, so the
// upstream checks after the loop cover the whole table at once.
TEST_F(Smuggling, AmbiguousFramingIsRefusedAndNeverForwarded) {
  const std::string post = "POST /x HTTP/1.1\r\nHost: smuggle.test\r\n";
  const std::string chunkedHead = post + "Transfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* what;
    // A std::string, not a char pointer, because two cases carry a NUL byte. Their literals are
    // built with explicit lengths (12 and 10 bytes); without those the text would end at the NUL
    // and the case would test something else.
    std::string raw;
  } cases[] = {
      {"length then chunked",
       post + "Content-Length: 6\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\nX"},
      {"chunked then length",
       post + "Transfer-Encoding: chunked\r\nContent-Length: 6\r\n\r\n0\r\n\r\nX"},
      {"two lengths", post + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nab"},
      {"length list", post + "Content-Length: 1, 2\r\n\r\nab"},
      {"length with sign", post + "Content-Length: +2\r\n\r\nab"},
      {"gzip only", post + "Transfer-Encoding: gzip\r\n\r\n"},
      {"chunked then gzip", post + "Transfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n"},
      {"gzip then chunked", post + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n"},
      {"gzip field then chunked field",
       post + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
      {"chunked twice", post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
      {"chunked in a list twice", post + "Transfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n"},
      {"identity", post + "Transfer-Encoding: identity\r\n\r\n"},
      {"look-alike coding", post + "Transfer-Encoding: xchunked\r\n\r\n0\r\n\r\n"},
      {"chunked on HTTP/1.0",
       "POST /x HTTP/1.0\r\nHost: smuggle.test\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
      {"space before colon", post + "Transfer-Encoding : chunked\r\n\r\n0\r\n\r\n"},
      {"tab before colon", post + "Content-Length\t: 0\r\n\r\n"},
      {"folded field", post + "X-A: one\r\n two\r\nContent-Length: 0\r\n\r\n"},
      {"folded framing field", post + "Transfer-Encoding:\r\n chunked\r\n\r\n0\r\n\r\n"},
      {"NUL in value", post + std::string("X-A: a\0b\r\n\r\n", 12)},
      {"NUL in name", post + std::string("X\0A: b\r\n\r\n", 10)},
      {"bare CR in value", post + "X-A: a\rContent-Length: 5\r\n\r\n"},
      {"bare CR ends a line", post + "X-A: a\rTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
      {"bare CR in request line", "GET /a\rb HTTP/1.1\r\nHost: smuggle.test\r\n\r\n"},
      {"absolute form for another host",
       "GET http://other.test/ HTTP/1.1\r\nHost: smuggle.test\r\n\r\n"},
      {"absolute form with user info",
       "GET http://smuggle.test@other.test/ HTTP/1.1\r\nHost: smuggle.test\r\n\r\n"},
      {"two Hosts", "GET / HTTP/1.1\r\nHost: smuggle.test\r\nHost: other.test\r\n\r\n"},
      {"bad chunk size", chunkedHead + "zz\r\nab\r\n0\r\n\r\n"},
      {"negative chunk size", chunkedHead + "-2\r\nab\r\n0\r\n\r\n"},
      {"hex-prefixed chunk size", chunkedHead + "0x2\r\nab\r\n0\r\n\r\n"},
      {"space before chunk size", chunkedHead + " 2\r\nab\r\n0\r\n\r\n"},
      {"overflowing chunk size", chunkedHead + "10000000000000002\r\nab\r\n0\r\n\r\n"},
      {"chunk longer than its size", chunkedHead + "2\r\nabc\r\n0\r\n\r\n"},
      {"chunk size line with bare LF", chunkedHead + "2\nab\r\n0\r\n\r\n"},
      {"extension without name", chunkedHead + "2;=x\r\nab\r\n0\r\n\r\n"},
      {"extension with bare LF", chunkedHead + "2;a\nb\r\nab\r\n0\r\n\r\n"},
      {"extension with bare CR", chunkedHead + "2;a=b\rc\r\nab\r\n0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The hostile bytes and kSmuggled leave in one write, so the second request is already waiting
    // when the first is judged. In "length then chunked", a reader going by the length takes six
    // bytes, "0\r\n\r\nX", while one going by the chunks stops after five and starts its next
    // request at the X.
    Answer a = rawExchange(proxy.port, c.raw + kSmuggled);
    // The first 12 characters are the version, a space and the status code. An empty answer gives
    // an empty substr, so it fails the comparison instead of throwing.
    EXPECT_EQ(a.data.substr(0, 12), "HTTP/1.1 400") << a.data;
    // A second status line would mean that kSmuggled was answered as well.
    EXPECT_EQ(countAnswers(a.data), 1) << a.data;
    // Stays false if the server merely goes quiet for the 3000 ms that rawExchange waits, so a 400
    // on a connection left open fails here.
    EXPECT_TRUE(a.closed);
  }
  // A chunk that breaks after its first bytes may have opened an upstream request; it is
  // never completed and nothing behind it is forwarded.
  EXPECT_TRUE(upstream.requests().empty());
  EXPECT_EQ(upstream.bytes().find("smuggled"), std::string::npos);

  // The refusals left the server serving.
  Answer ok = rawExchange(proxy.port, "GET /fine HTTP/1.1\r\nHost: smuggle.test\r\n"
                                      "Connection: close\r\n\r\n");
  // This request does reach the upstream, so it has to come after the checks that nothing was
  // recorded.
  EXPECT_EQ(ok.data.substr(0, 12), "HTTP/1.1 200") << ok.data;
}

// The parser would read on past the line end looking for the closing quote.
TEST_F(Smuggling, ChunkExtensionWithOpenQuoteIsRefused) {
  Answer a = rawExchange(proxy.port, "POST /x HTTP/1.1\r\nHost: smuggle.test\r\n"
                                     "Transfer-Encoding: chunked\r\n\r\n2;a=\"x\r\nab\r\n0\r\n\r\n" + kSmuggled);
  EXPECT_EQ(a.data.substr(0, 12), "HTTP/1.1 400") << a.data;
  EXPECT_TRUE(a.closed);
  // Stricter than an empty request list: the broken extension sits in the first chunk's size line,
  // so the upstream must not even see a connection.
  EXPECT_EQ(upstream.connections(), 0u);
}

TEST_F(Smuggling, ChunkedBodyIsReframedForTheUpstream) {
  Answer a = rawExchange(
      proxy.port,
      "POST /up HTTP/1.1\r\nHost: smuggle.test\r\nTransfer-Encoding: chunked\r\n"
      "Connection: close\r\n\r\n"
      "3;name=value\r\nabc\r\n2;q=\"quoted\"\r\nde\r\n0\r\nX-Trailer: t\r\n\r\n");
  EXPECT_EQ(a.data.substr(0, 12), "HTTP/1.1 200") << a.data;
  // The upstream echoes the body it got. Finding it directly behind the blank line shows that both
  // chunks, "abc" and "de", were joined with no chunk size between head and body.
  EXPECT_NE(a.data.find("\r\n\r\nabcde"), std::string::npos) << a.data;
  auto got = upstream.requests();
  // Has to be an ASSERT, since the lines below index got[0].
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].chunked);
  EXPECT_FALSE(got[0].hasLength);
  EXPECT_EQ(got[0].body, "abcde");
  // The client's chunk extensions and sizes are not passed on: the proxy frames anew.
  EXPECT_EQ(got[0].raw.find("name=value"), std::string::npos) << got[0].raw;
  EXPECT_EQ(got[0].raw.find(";q="), std::string::npos) << got[0].raw;
  EXPECT_NE(got[0].raw.find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos);
  EXPECT_EQ(got[0].raw.find("Content-Length"), std::string::npos);
}

// Repeated equal lengths, "5, 5", count as one length of 5, whereas "1, 2" is refused in the table
// above. The first request also names its framing fields in Connection; if the proxy dropped
// Content-Length as a hop field, the upstream could take "hello" for the start of another request.
TEST_F(Smuggling, LengthBodyKeepsItsLengthAndHopFieldsCannotDropIt) {
  const std::string raw =
      "POST /a HTTP/1.1\r\nHost: smuggle.test\r\nContent-Length: 5, 5\r\n"
      "Connection: Content-Length, Transfer-Encoding\r\n\r\nhello"
      "POST /b HTTP/1.1\r\nHost: smuggle.test\r\nContent-Length: 3\r\nConnection: close\r\n\r\nxyz";
  // Both requests go out in one write, so the second is found only if exactly five body bytes are
  // taken for the first. Its "Connection: close" lets the read end without waiting for the time
  // limit.
  Answer a = rawExchange(proxy.port, raw);
  EXPECT_EQ(countAnswers(a.data), 2) << a.data;
  auto got = upstream.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].body, "hello");
  EXPECT_EQ(got[1].body, "xyz");
  for (const auto& r : got) {
    EXPECT_FALSE(r.chunked);
    EXPECT_TRUE(r.hasLength);
    EXPECT_EQ(r.raw.find("Transfer-Encoding"), std::string::npos) << r.raw;
  }
  EXPECT_NE(got[0].raw.find("\r\nContent-Length: 5\r\n"), std::string::npos) << got[0].raw;
  // Everything the upstream received is exactly these two requests.
  EXPECT_EQ(upstream.bytes(), got[0].raw + got[1].raw);
}

TEST_F(Smuggling, ChunkedBodyBrokenLaterNeverCompletesUpstream) {
  // The first chunk passes; the broken second one arrives after the upstream saw the start.
  // The upstream request must stay unfinished and the client gets 400 and a close.
  asio::io_context io;
  // The socket is driven by hand because rawExchange sends everything in one write, and this test
  // needs a pause in the middle of the body.
  tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), proxy.port});
  asio::write(s, asio::buffer(std::string("POST /x HTTP/1.1\r\nHost: smuggle.test\r\n"
                                          "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n")));
  // Polls for up to 100 times 20 ms, two seconds, until the first chunk shows up at the upstream.
  // Without this wait the proxy might read both parts together and refuse them before it had
  // forwarded anything.
  for (int i = 0; i < 100 && upstream.bytes().find("abc") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // "zz" stands where the next chunk size belongs. The "0" chunk behind it would end the body
  // properly if the proxy skipped the bad line, and kSmuggled would then be read as a new request.
  asio::write(s, asio::buffer(std::string("zz\r\n0\r\n\r\n") + kSmuggled));
  std::string out = readAnswer(s.native_handle(), std::chrono::milliseconds(5000)).data;
  EXPECT_EQ(out.substr(0, 12), "HTTP/1.1 400") << out;
  EXPECT_EQ(countAnswers(out), 1);
  // The upstream has already received "abc", so an empty list here means that the request was
  // never finished, not that it was never begun.
  EXPECT_TRUE(upstream.requests().empty());
  EXPECT_EQ(upstream.bytes().find("smuggled"), std::string::npos);
}

}  // namespace
