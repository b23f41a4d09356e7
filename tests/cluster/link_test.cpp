// The cluster link's per-loop connections when their loop goes away.
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "cluster/cluster.hpp"
#include "redis_fixture.hpp"

namespace tc {
namespace {

using tcp = asio::ip::tcp;

// A command waits for its reply in the connection, and the waiting frame holds the connection:
// a loop that stops then must still free both.
TEST(ClusterLink, ALoopThatStopsMidCommandFreesTheWaitingCaller) {
  // Listens and never accepts: the kernel takes the connection and the command, nobody answers.
  asio::io_context idle;
  tcp::acceptor silent(idle, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::string error;
  auto ep = cluster::parseRedisUrl(
      "redis://127.0.0.1:" + std::to_string(silent.local_endpoint().port()), error);
  ASSERT_TRUE(ep) << error;
  auto link = std::make_shared<cluster::Cluster>(cluster::ClusterOptions{*ep, "test:", {}});

  std::weak_ptr<int> frame;
  {
    testing::LoopThread loop;
    auto marker = std::make_shared<int>(0);
    frame = marker;
    auto waiting = [](std::shared_ptr<cluster::Cluster> c,
                      std::shared_ptr<int>) -> awaitable<void> {
      (void)co_await c->command("GET", "test:key");
    };
    asio::co_spawn(loop.executor(), waiting(link, std::move(marker)), asio::detached);
    // Once this runs, the command is queued (well inside the command time-out).
    asio::post(loop.executor(), asio::use_future).get();
    ASSERT_FALSE(frame.expired());
  }
  EXPECT_TRUE(frame.expired()) << "the waiting coroutine outlived its loop";
}

}  // namespace
}  // namespace tc
