// The HTTP layer against real sockets and real clients (curl, nghttp).
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "listen/listener.hpp"
#include "tls/cert_manager.hpp"
#include "tls/cert_store.hpp"

namespace {
using namespace tc;
using tcp = asio::ip::tcp;

// Together 1,000,000 bytes, far more than the small send buffer below can hold.
constexpr std::size_t kPieces = 1000;  // "/pieces": this many pieces of 1000 bytes
constexpr std::size_t kPiece = 1000;

// Echoes what the handler saw; "/big" answers 100 KiB, "/len" sets its own length.
awaitable<void> echoHandler(http::ResponseWriter& w, http::Request& r) {
  // The body is read to its end before anything is answered, since the trailers come after it.
  // Bytes are appended before the error check, so a last read that brings both loses nothing.
  std::string body;
  char buf[4096];
  while (true) {
    auto res = co_await r.body->read(asio::buffer(buf));
    body.append(buf, res.bytes);
    if (res.ec) break;
  }
  if (r.path == "/big") {
    // No length is declared here, which leaves the framing to the server; LargeAnswersAreChunked
    // relies on that.
    co_await w.write(std::string(100 * 1024, 'x'));
    co_return;
  }
  if (r.path == "/pieces") {
    // The declared length lets the client tell where the answer ends while the connection stays
    // open. The letters cycle through the alphabet, so piece 25 is 'z' and piece 26 is 'a' again,
    // and a lost or swapped piece shows.
    w.header().set("Content-Length", std::to_string(kPieces * kPiece));
    for (std::size_t i = 0; i < kPieces; ++i)
      co_await w.write(std::string(kPiece, static_cast<char>('a' + i % 26)));
    co_return;
  }
  w.header().set("Content-Type", "text/plain");
  if (r.path == "/a b") w.header().set("X-Only-First", std::string(40, 'o'));
  // The tests match this line as text, so its order and spacing are part of what they check. Only
  // field names are listed, each followed by a comma, not their values.
  std::string out = r.method + " " + r.path + " q=" + r.rawQuery + " host=" + r.host +
                    " len=" + std::to_string(r.contentLength) + " body=" + body +
                    " v=" + std::to_string(r.versionMajor) + " fields=";
  for (const auto& [name, value] : r.headers) out.append(name).append(",");
  out.append(" trailers=");
  for (const auto& [name, value] : r.body->trailers()) out.append(name).append(",");
  co_await w.write(out);
}

// Runs a plain HTTP server on a loopback port with its own thread, while the test body acts as a
// blocking client. Each test gets a fresh server, and the two sides share nothing but the socket.
class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    // Port 0 lets the system pick a free one, which is read back for the clients.
    auto acc = listen::openListener(ioc.get_executor(), "127.0.0.1", 0, err);
    ASSERT_TRUE(err.empty()) << err;
    port = acc.local_endpoint().port();
    // Must come before serving starts, or a connection could be accepted without the options.
    tuneListener(acc);
    http::ServerOptions opts;
    opts.readTimeout = std::chrono::milliseconds(2000);
    opts.writeTimeout = std::chrono::milliseconds(2000);
    opts.maxHeaderBytes = 8192;
    // Spawned before the thread starts: run() returns at once on a context that has no work.
    asio::co_spawn(ioc, listen::servePlain(std::move(acc), echoHandler, opts), asio::detached);
    thread = std::thread([this] { ioc.run(); });
  }
  void TearDown() override {
    // stop() may be called from another thread. The join has to follow before the members go,
    // because destroying a joinable std::thread ends the process.
    ioc.stop();
    thread.join();
  }
  // Accepted connections inherit the listener's socket options.
  virtual void tuneListener(tcp::acceptor&) {}

  // Sends raw bytes and returns everything the server sends until it closes (or 3 s pass).
  std::string exchange(const std::string& raw, bool waitClose = true) {
    // Only blocking calls are made on this socket, so this context is never run.
    asio::io_context cio;
    tcp::socket s(cio);
    s.connect({asio::ip::make_address("127.0.0.1"), port});
    asio::write(s, asio::buffer(raw));
    struct timeval tv {3, 0};
    setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string out;
    char buf[65536];
    while (true) {
      error_code ec;
      std::size_t n = s.read_some(asio::buffer(buf), ec);
      out.append(buf, n);
      // With waitClose the answers of all pipelined requests gather in one string, so the last
      // request should ask for the close or leave it to the server's idle timeout. Without it a
      // single read is returned, which may be only part of an answer.
      if (ec || !waitClose) break;
    }
    return out;
  }

  asio::io_context ioc;
  std::thread thread;
  unsigned short port = 0;
};

// Requests on one connection share its field storage: each sees only its own fields, and an
// answer only the fields its handler set.
TEST_F(ServerFixture, ServesKeepAliveRequestsWithBodies) {
  const std::string longField = "X-A-Rather-Long-Field-Name: " + std::string(40, 'v') + "\r\n";
  // Three requests go out in one write, so the server must find where each body ends to parse the
  // next. The last one asks for the close that lets exchange() return.
  std::string out = exchange(
      "POST /a%20b?x=1 HTTP/1.1\r\nHost: Shop.Test:80\r\n" + longField +
      "Content-Length: 3\r\n\r\nabc"
      "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
      "2\r\nhi\r\n0\r\nX-Sum: 2\r\n\r\n"
      "GET /end HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  // The path arrives decoded and the query as sent, while the host keeps its case and port. Host
  // itself is not among the listed fields.
  EXPECT_NE(out.find("POST /a b q=x=1 host=Shop.Test:80 len=3 body=abc v=1 "
                     "fields=X-A-Rather-Long-Field-Name,Content-Length, trailers="),
            std::string::npos)
      << out;
  // A chunked body has no known length, hence -1, and the field after the last chunk arrives as a
  // trailer.
  EXPECT_NE(out.find("POST /c q= host=h len=-1 body=hi v=1 fields=Transfer-Encoding, trailers=X-Sum,"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("GET /end q= host=h len=0 body= v=1 fields=Connection, trailers="),
            std::string::npos)
      << out;
  const auto onlyFirst = out.find("X-Only-First");  // in the first answer and no other
  EXPECT_NE(onlyFirst, std::string::npos) << out;
  EXPECT_EQ(onlyFirst, out.rfind("X-Only-First")) << out;
  // The colon and space tell a real answer field from the echoed names, which are followed by a
  // comma.
  EXPECT_NE(out.find("Content-Length: "), std::string::npos);
}

TEST_F(ServerFixture, LargeAnswersAreChunked) {
  std::string out = exchange("GET /big HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_NE(out.find("Transfer-Encoding: chunked"), std::string::npos);
  EXPECT_GT(out.size(), 100u * 1024);
}

// Connections whose send buffer holds a few KiB: a write of more waits for the client.
class SmallSendBuffer : public ServerFixture {
  void tuneListener(tcp::acceptor& acc) override {
    const int size = 4096;
    ::setsockopt(acc.native_handle(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
};

// An answer's end goes out without waiting where the socket takes it. When the socket takes
// only part, the rest must still leave, whole and in order, and the connection go on.
TEST_F(SmallSendBuffer, AnAnswerEndingIntoAFullSocketArrivesWholeAndTheConnectionGoesOn) {
  asio::io_context cio;
  tcp::socket s(cio);
  s.connect({asio::ip::make_address("127.0.0.1"), port});
  asio::write(s, asio::buffer(std::string("GET /pieces HTTP/1.1\r\nHost: h\r\n\r\n")));
  std::string out;
  char buf[8192];
  std::size_t headEnd = std::string::npos;
  // The first test also guards the sum, which would wrap around while headEnd is still npos. The
  // whole text is searched each time because the blank line may be split between two reads.
  while (headEnd == std::string::npos || out.size() < headEnd + 4 + kPieces * kPiece) {
    error_code ec;
    const std::size_t n = s.read_some(asio::buffer(buf), ec);
    ASSERT_FALSE(ec) << ec.message() << " after " << out.size() << " bytes";
    out.append(buf, n);
    if (headEnd == std::string::npos) headEnd = out.find("\r\n\r\n");
  }
  ASSERT_EQ(out.size(), headEnd + 4 + kPieces * kPiece) << "bytes past the declared length";
  // Piece i starts at i * 1000 past the head; the last, 999, must be all 'l', as 999 % 26 is 11.
  for (std::size_t i = 0; i < kPieces; ++i) {
    const std::string_view piece(out.data() + headEnd + 4 + i * kPiece, kPiece);
    ASSERT_EQ(piece, std::string(kPiece, static_cast<char>('a' + i % 26))) << "piece " << i;
  }
  // Reuses the same socket, so the answer shows that the connection stayed open and in step.
  asio::write(s, asio::buffer(std::string("GET /next HTTP/1.1\r\nHost: h\r\n\r\n")));
  const std::size_t n = s.read_some(asio::buffer(buf));
  EXPECT_EQ(std::string_view(buf, n).substr(0, 15), "HTTP/1.1 200 OK");
}

TEST_F(ServerFixture, RefusesBrokenRequestsAndKeepsServing) {
  struct Case {
    const char* raw;
    const char* status;
  } cases[] = {
      {"GET / HTTP/1.1\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\nHost: h\r\n\r\n0\r\n\r\n", "400"},
      {"GET / HTTP/1.1\r\n\r\n", "400"},                                  // no Host
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "400"},             // two Hosts
      {"GET / HTTP/1.1\r\nHost: a b\r\n\r\n", "400"},                      // bad Host
      {"BAD\r\n\r\n", "400"},                                              // request line
      {"GET / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", "400"},
      {"GET / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n", "400"},
      {"GET / HTTP/1.1\r\nHost: h\r\nX: a\r\n folded\r\n\r\n", "400"},
      {"GET /%zz HTTP/1.1\r\nHost: h\r\n\r\n", "400"},
      {"GET http://other/ HTTP/1.1\r\nHost: h\r\n\r\n", "400"},
  };
  // Each case has its own connection, and exchange() waits for the server to close it after the
  // refusal.
  for (const auto& c : cases) {
    std::string out = exchange(c.raw);
    EXPECT_EQ(out.substr(0, 12), std::string("HTTP/1.1 ") + c.status) << c.raw << "\n" << out;
    // Only echoHandler writes "body=", so finding it would mean the request got past the parser.
    EXPECT_EQ(out.find("body="), std::string::npos) << "reached the handler: " << c.raw;
  }
  // The 10000-byte value alone exceeds the 8192 set as maxHeaderBytes.
  std::string big = "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(10000, 'a') + "\r\n\r\n";
  EXPECT_EQ(exchange(big).substr(0, 12), "HTTP/1.1 431");
  EXPECT_NE(exchange("GET /ok HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n").find("GET /ok"),
            std::string::npos);
}

TEST_F(ServerFixture, IdleConnectionIsClosedAfterReadTimeout) {
  auto t0 = std::chrono::steady_clock::now();
  // Nothing asks for a close, so exchange() returns only once the server gives up waiting. The
  // 2000 ms readTimeout should fall between the two bounds below.
  std::string out = exchange("GET / HTTP/1.1\r\nHost: h\r\n\r\n");  // keep-alive, then idle
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_NE(out.find("GET / q="), std::string::npos);
  EXPECT_GE(waited, std::chrono::milliseconds(1500));
  EXPECT_LT(waited, std::chrono::milliseconds(2900));  // closed by the server, not the client
}

}  // namespace
