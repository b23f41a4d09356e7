/*
 * Shuts the server's loops down in two stages: a drain bounded by a deadline, then a cut of
 * whatever is left. Each registry is touched only from a coroutine on its own loop, so the loops
 * must keep running until the drain has returned, or the awaiting coroutine never resumes.
 */
#include "lifecycle/graceful_stop.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tc {
namespace {

constexpr std::chrono::milliseconds kPoll{100};
constexpr std::chrono::seconds kCutGrace{1};

// Runs fn on each loop's own thread (registries are not shared) and adds up what it gives.
template <class Fn>
awaitable<std::size_t> onEveryLoop(const std::vector<ServingLoop>& loops, Fn fn) {
  std::size_t total = 0;
  for (const auto& l : loops) {
    auto hop = asio::co_spawn(
        l.loop->get_executor(),
        [registry = l.registry, fn]() -> awaitable<std::size_t> { co_return fn(*registry); },
        asio::use_awaitable);
    // Awaited inside the loop, so event loops are visited one after another and the total is no
    // single-moment snapshot.
    total += co_await std::move(hop);
  }
  co_return total;
}

// Waits until no connection is open or the deadline passes; gives what is still open.
awaitable<std::size_t> settle(const std::vector<ServingLoop>& loops,
                              std::chrono::steady_clock::time_point deadline) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  while (true) {
    std::size_t open = co_await openConnections(loops);
    // Checked after counting, so a drain of zero still counts once before the cut.
    if (open == 0 || std::chrono::steady_clock::now() >= deadline) co_return open;
    pause.expires_after(kPoll);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace

awaitable<std::size_t> openConnections(const std::vector<ServingLoop>& loops) {
  return onEveryLoop(loops, [](http::LoopRegistry& r) { return r.connections(); });
}

awaitable<std::size_t> drainLoops(const std::vector<ServingLoop>& loops,
                                  std::chrono::milliseconds drain) {
  const auto deadline = std::chrono::steady_clock::now() + drain;
  co_await onEveryLoop(loops, [](http::LoopRegistry& r) {
    r.stopAccepting();
    r.drain();
    return std::size_t{0};
  });
  if (co_await settle(loops, deadline) == 0) co_return 0;
  std::size_t cut = co_await onEveryLoop(loops, [](http::LoopRegistry& r) {
    // Counted in the same step as the cut, so connections that closed since the last poll are not
    // included.
    std::size_t n = r.connections();
    r.cut();
    return n;
  });
  // Gives cut connections up to a second to unwind; the number returned does not depend on it.
  co_await settle(loops, std::chrono::steady_clock::now() + kCutGrace);
  co_return cut;
}

}  // namespace tc
