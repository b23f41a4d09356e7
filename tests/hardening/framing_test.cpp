// A handler's own Content-Length never desynchronises the connection: the server sends no
// byte beyond it, and a body that ends short closes the connection instead of leaving the
// client waiting for (or misreading the next answer as) the missing bytes.
#include <gtest/gtest.h>

#include "hardening/proxy_harness.hpp"

namespace {
using namespace tc;
using namespace tc::hardening;

awaitable<void> declared(http::ResponseWriter& w, http::Request& r) {
  // "/n/<declared>/<written>"
  auto rest = r.path.substr(3);
  auto slash = rest.find('/');
  w.header().set("Content-Length", rest.substr(0, slash));
  co_await w.write(std::string(std::stoul(rest.substr(slash + 1)), 'b'));
}

class Framing : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    auto acc = listen::openListener(io.get_executor(), "127.0.0.1", 0, err);
    ASSERT_TRUE(err.empty()) << err;
    port = acc.local_endpoint().port();
    asio::co_spawn(io, listen::servePlain(std::move(acc), declared, {}), asio::detached);
    thread = std::thread([this] { io.run(); });
  }
  void TearDown() override {
    io.stop();
    thread.join();
  }
  asio::io_context io;
  std::thread thread;
  unsigned short port = 0;
};

TEST_F(Framing, DeclaredLengthBoundsTheBody) {
  struct Case {
    std::string path;
    std::size_t bodyBytes;
    bool closes;
  } cases[] = {
      {"/n/5/11", 5, false},       // more written than declared: cut at the length
      {"/n/5/40000", 5, false},    // also past the output buffer
      {"/n/100/3", 3, true},       // less written: the connection ends
      {"/n/5/5", 5, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // A second request behind the first shows whether the stream stayed in step.
    Answer a = rawExchange(port, "GET " + c.path + " HTTP/1.1\r\nHost: x\r\n\r\n"
                                 "GET /n/2/2 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    auto head = a.data.find("\r\n\r\n");
    ASSERT_NE(head, std::string::npos) << a.data;
    std::string afterHead = a.data.substr(head + 4);
    EXPECT_EQ(afterHead.find_first_not_of('b'), c.closes ? std::string::npos : c.bodyBytes)
        << a.data;
    if (c.closes) {
      EXPECT_EQ(afterHead.size(), c.bodyBytes);
      EXPECT_NE(a.data.find("Connection: close"), std::string::npos);
    } else {
      EXPECT_EQ(afterHead.substr(c.bodyBytes, 15), "HTTP/1.1 200 OK") << a.data;
    }
    EXPECT_TRUE(a.closed);
  }
}

}  // namespace
