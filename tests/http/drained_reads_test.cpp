// Socket reads that skip the attempt after a drained read must still see every byte and the
// end of input, whenever they arrive: before the read, with the last bytes, or while it waits.
#include "util/asio.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <string>
#include <vector>

namespace tc {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

// What the peer does, in order: send bytes or close its side, each after a pause (0: before the
// reader has started).
struct Step {
  std::chrono::milliseconds after;
  std::string bytes;  // empty: shut down the sending side
};

struct Case {
  const char* name;
  std::vector<Step> peer;
  std::size_t room;  // the reader's buffer
  std::string expected;
};

struct Outcome {
  std::string got;
  error_code end;
};

Outcome readAll(const Case& c, bool hint) {
  asio::io_context io(1);
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  if (hint) enableDrainHint(acceptor.native_handle());
  tcp::socket peer(io);
  peer.connect(acceptor.local_endpoint());
  tcp::socket reader = acceptor.accept();

  Outcome out;
  asio::co_spawn(io, [&]() -> awaitable<void> {
    asio::steady_timer pause(io);
    for (const Step& s : c.peer) {
      pause.expires_after(s.after);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      if (s.bytes.empty()) peer.shutdown(tcp::socket::shutdown_send);
      else co_await asio::async_write(peer, asio::buffer(s.bytes), asio::as_tuple(asio::use_awaitable));
    }
  }, asio::detached);
  asio::co_spawn(io, [&]() -> awaitable<void> {
    std::string buf(c.room, '\0');
    while (true) {
      auto [ec, n] = co_await reader.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      out.got.append(buf, 0, n);
      if (ec) {
        out.end = ec;
        io.stop();
        co_return;
      }
    }
  }, asio::detached);
  io.run_for(5s);  // a read that waits for an edge that never comes ends here
  return out;
}

TEST(DrainedReads, EveryByteAndTheEndArriveWhenever) {
  const std::vector<Case> cases = {
      {"bytes and the end before the first read", {{0ms, "hello"}, {0ms, ""}}, 64, "hello"},
      {"the end after a drained read", {{0ms, "hello"}, {50ms, ""}}, 64, "hello"},
      {"bytes after a drained read", {{0ms, "a"}, {50ms, "b"}, {50ms, "c"}, {0ms, ""}}, 64, "abc"},
      {"more than the buffer holds, then the end", {{0ms, std::string(100, 'x')}, {0ms, ""}}, 16,
       std::string(100, 'x')},
      {"more than the buffer holds, the end later", {{0ms, std::string(100, 'y')}, {50ms, ""}}, 16,
       std::string(100, 'y')},
  };
  for (bool hint : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (hint ? " (with the hint)" : " (without)"));
      const Outcome out = readAll(c, hint);
      EXPECT_EQ(out.got, c.expected);
      EXPECT_EQ(out.end, asio::error::eof);
    }
  }
}

}  // namespace
}  // namespace tc
