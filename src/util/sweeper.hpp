#pragma once
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <memory>

#include "util/asio.hpp"

namespace tc {

// Calls target->sweep(now) every interval, the first time one interval after the start. The
// task holds only a weak reference, so it ends at the first tick after the target is gone (or
// when its executor stops). A slow pass is not made up: the next wait starts after it.
template <class T>
void startSweeper(asio::any_io_executor ex, std::weak_ptr<T> target,
                  std::chrono::milliseconds interval) {
  auto loop = [](std::weak_ptr<T> weak, std::chrono::milliseconds every) -> awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      timer.expires_after(every);
      error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      std::shared_ptr<T> strong = weak.lock();
      if (!strong) co_return;
      strong->sweep(T::Clock::now());
    }
  };
  asio::co_spawn(ex, loop(std::move(target), interval), asio::detached);
}

}  // namespace tc
