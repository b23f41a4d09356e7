#include "ops/capped_listener.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <memory>

#include "http/connection_common.hpp"
#include "http/http1_codec.hpp"

namespace tc {
namespace {

using asio::as_tuple;
using asio::use_awaitable;
using tcp = asio::ip::tcp;

// Shared by the accept loop and its connections, which may outlive it. Everything runs on one
// strand, so the count needs no lock.
struct Listener {
  Listener(http::Handler h, http::ServerOptions o, const asio::any_io_executor& ex)
      : handler(std::move(h)), opts(o), closed(ex) {}
  http::Handler handler;
  http::ServerOptions opts;
  std::size_t open = 0;
  http::Signal closed;  // a connection ended
};

// Holds one place under the cap for the life of a connection.
class Place {
 public:
  explicit Place(std::shared_ptr<Listener> l) : listener_(std::move(l)) { ++listener_->open; }
  ~Place() {
    --listener_->open;
    listener_->closed.notify();
  }
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;

 private:
  std::shared_ptr<Listener> listener_;
};

void serveConnection(tcp::socket sock, const std::shared_ptr<Listener>& listener) {
  auto place = std::make_shared<Place>(listener);
  error_code ec;
  auto ep = sock.remote_endpoint(ec);
  if (ec) return;
  http::startHttp1(std::make_shared<tcp::socket>(std::move(sock)), http::endpointText(ep), false,
                   listener->handler, listener->opts, std::move(place));
}

awaitable<void> acceptLoop(tcp::acceptor& acceptor, std::shared_ptr<Listener> listener,
                           std::size_t maxConnections) {
  const auto strand = co_await asio::this_coro::executor;
  asio::steady_timer backoff(strand);
  while (true) {
    while (listener->open >= maxConnections) co_await listener->closed.wait();
    // Accepted sockets take the strand as their executor too.
    auto [ec, sock] = co_await acceptor.async_accept(strand, as_tuple(use_awaitable));
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
    if (ec) {
      // Out of descriptors and the like: pause instead of spinning on the error.
      backoff.expires_after(std::chrono::milliseconds(100));
      co_await backoff.async_wait(as_tuple(use_awaitable));
      continue;
    }
    error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    serveConnection(std::move(sock), listener);
  }
}

}  // namespace

awaitable<void> serveCapped(tcp::acceptor acceptor, http::Handler handler,
                            http::ServerOptions opts, std::size_t maxConnections) {
  const auto strand = asio::make_strand(acceptor.get_executor());
  auto listener = std::make_shared<Listener>(std::move(handler), opts, strand);
  auto loop = acceptLoop(acceptor, std::move(listener), std::max<std::size_t>(maxConnections, 1));
  co_await asio::co_spawn(strand, std::move(loop), use_awaitable);
}

}  // namespace tc
