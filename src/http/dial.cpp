#include "http/dial.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>

namespace tc::http {
namespace {
using tcp = asio::ip::tcp;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// One attempt, shared between the attempt and the deadline that may abandon it. Both sides
// run on one executor.
struct DialAttempt {
  explicit DialAttempt(const asio::any_io_executor& ex) : resolver(ex), socket(ex), deadline(ex) {}
  tcp::resolver resolver;
  tcp::socket socket;
  asio::steady_timer deadline;
  bool finished = false;
  error_code ec = asio::error::timed_out;
};

awaitable<void> runDial(std::shared_ptr<DialAttempt> a, std::string host, std::string port) {
  auto [rec, endpoints] = co_await a->resolver.async_resolve(host, port, kAwait);
  error_code ec = rec;
  if (!ec && !a->finished) {
    // Once abandoned, no further address of the name is tried.
    auto stillWanted = [a](const error_code&, const tcp::endpoint&) { return !a->finished; };
    auto [cec, endpoint] = co_await asio::async_connect(a->socket, endpoints, stillWanted, kAwait);
    ec = cec;
  }
  if (a->finished) co_return;  // the deadline passed and closed the socket already
  a->finished = true;
  a->ec = ec;
  // Moving the expiry into the past wakes the waiter whether or not it is waiting yet.
  a->deadline.expires_at(asio::steady_timer::time_point::min());
}

}  // namespace

awaitable<tcp::socket> dialWithin(std::string host, std::string port,
                                  std::chrono::steady_clock::duration limit, error_code& ec) {
  auto ex = co_await asio::this_coro::executor;
  auto a = std::make_shared<DialAttempt>(ex);
  a->deadline.expires_after(limit);
  auto attempt = runDial(a, std::move(host), std::move(port));
  asio::co_spawn(ex, std::move(attempt), asio::detached);
  co_await a->deadline.async_wait(kAwait);
  if (!a->finished) {
    a->finished = true;
    a->resolver.cancel();
    error_code ignored;
    a->socket.close(ignored);
  }
  ec = a->ec;
  co_return std::move(a->socket);
}

}  // namespace tc::http
