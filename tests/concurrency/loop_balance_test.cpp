// Connections accepted by one loop are evened out over the loops, and counted for as long as
// they stay open.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "listen/listener.hpp"

namespace {
using namespace tc;
using tcp = asio::ip::tcp;

// Answers with the number of the loop that runs the connection.
http::Handler loopName(int loop) {
  return [loop](http::ResponseWriter& w, http::Request&) -> awaitable<void> {
    co_await w.write("loop " + std::to_string(loop));
  };
}

// One request on the connection; the answer's body ("loop N").
std::string get(tcp::socket& s) {
  asio::write(s, asio::buffer(std::string_view("GET / HTTP/1.1\r\nHost: t\r\n\r\n")));
  asio::streambuf in;
  const std::size_t head = asio::read_until(s, in, "\r\n\r\n");
  constexpr std::size_t kBody = 6;
  if (in.size() < head + kBody) asio::read(s, in, asio::transfer_exactly(head + kBody - in.size()));
  const std::string all(asio::buffers_begin(in.data()), asio::buffers_end(in.data()));
  return all.substr(head, kBody);
}

bool waitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 200 && !done(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return done();
}

// All connections reach loop 0's listener: loop 1 gets its share of them, the counts stay
// within two of each other, and they fall back to zero as the connections close.
TEST(LoopBalance, EvensOutConnectionsAcceptedByOneLoop) {
  auto balance = std::make_shared<listen::LoopBalance>(2);
  std::array<asio::io_context, 2> loops;
  unsigned short port = 0;
  for (int i = 0; i < 2; ++i) {
    std::string err;
    auto acc = listen::openListener(loops[i].get_executor(), "127.0.0.1", 0, err, false);
    ASSERT_TRUE(err.empty()) << err;
    if (i == 0) port = acc.local_endpoint().port();  // loop 1's listener gets no client
    asio::co_spawn(loops[i],
                   listen::servePlain(std::move(acc), loopName(i), {}, {balance, std::size_t(i)}),
                   asio::detached);
  }
  // A loop takes connections from the others once its listener joined the balance: that is
  // done by the time a step posted after the listener's start runs.
  std::array<std::promise<void>, 2> started;
  for (int i = 0; i < 2; ++i) asio::post(loops[i], [&started, i] { started[i].set_value(); });
  std::vector<std::thread> threads;
  for (auto& loop : loops) threads.emplace_back([&loop] { loop.run(); });
  for (auto& s : started) s.get_future().wait();

  asio::io_context cio;
  std::vector<tcp::socket> clients;
  int onLoop1 = 0;
  for (int i = 0; i < 10; ++i) {
    clients.emplace_back(cio).connect({asio::ip::make_address("127.0.0.1"), port});
    const std::string answer = get(clients.back());
    ASSERT_TRUE(answer == "loop 0" || answer == "loop 1") << answer;
    onLoop1 += answer == "loop 1";
    // A handed-over connection serves further requests where it went.
    EXPECT_EQ(get(clients.back()), answer);
    EXPECT_LE(std::abs(balance->open(0) - balance->open(1)), 2) << "after " << i + 1;
  }
  EXPECT_GE(onLoop1, 4);
  EXPECT_EQ(balance->open(0) + balance->open(1), 10);

  clients.clear();
  EXPECT_TRUE(waitFor([&] { return balance->open(0) == 0 && balance->open(1) == 0; }))
      << balance->open(0) << " and " << balance->open(1) << " still counted";
  for (auto& loop : loops) loop.stop();
  for (auto& t : threads) t.join();
}

}  // namespace
