#include "http/dial.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <charconv>
#include <memory>

#include "http/connection_common.hpp"
#include "util/deadline.hpp"
#include "util/loopback_pacing.hpp"

namespace tc::http {
namespace {
using tcp = asio::ip::tcp;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// One attempt, shared between the attempt and the caller, who may abandon it when the limit
// passes. Both sides run on one executor.
struct DialAttempt {
  explicit DialAttempt(const asio::any_io_executor& ex) : resolver(ex), socket(ex), done(ex) {}
  void end(error_code result) {
    if (finished) return;
    finished = true;
    ec = result;
    done.notify();
  }
  void abandon() {
    if (finished) return;
    end(asio::error::timed_out);
    resolver.cancel();
    error_code ignored;
    socket.close(ignored);
  }
  tcp::resolver resolver;
  tcp::socket socket;
  Signal done;
  bool finished = false;
  error_code ec;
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
  a->end(ec);
}

}  // namespace

awaitable<tcp::socket> dialWithin(std::string host, std::string port,
                                  std::chrono::steady_clock::duration limit, error_code& ec) {
  auto ex = co_await asio::this_coro::executor;
  auto a = std::make_shared<DialAttempt>(ex);
  Deadline deadline(ex, [p = a.get()] { p->abandon(); });
  deadline.arm(limit);
  // A literal address needs no resolver thread: connect at once.
  error_code literal;
  const auto addr = asio::ip::make_address(host, literal);
  unsigned short portNumber = 0;
  const auto parsed = std::from_chars(port.data(), port.data() + port.size(), portNumber);
  const bool numericPort = parsed.ec == std::errc() && parsed.ptr == port.data() + port.size();
  if (!literal && numericPort) {
    auto [cec] = co_await a->socket.async_connect(tcp::endpoint(addr, portNumber), kAwait);
    a->end(cec);
  } else {
    asio::co_spawn(ex, runDial(a, std::move(host), std::move(port)), asio::detached);
    co_await a->done.wait();
  }
  ec = a->ec;
  if (!ec) unpaceLoopback(a->socket);
  co_return std::move(a->socket);
}

}  // namespace tc::http
