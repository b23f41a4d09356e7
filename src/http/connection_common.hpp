#pragma once
// Pieces shared by the HTTP/1.1 and HTTP/2 codecs.
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "http/async.hpp"

namespace tc::http {

// The current "Date" field value, formatted once per second per thread.
std::string_view httpDate();

// Host part of a peer endpoint text as "ip:port" or "[v6]:port".
std::string endpointText(const asio::ip::tcp::endpoint& ep);

// One waiter, many notifiers, all on one thread: a timer used as an event. The timer is made
// at the first wait that has to wait: most signals (a stream's body, its drain) never do, and
// a timer costs a lookup in the loop's registry to make and a lock to destroy.
class Signal {
 public:
  explicit Signal(const asio::any_io_executor& ex) : ex_(ex) {}
  void notify() {
    notified_ = true;
    if (timer_) timer_->cancel();
  }
  awaitable<void> wait();
  void reset() { notified_ = false; }

 private:
  asio::any_io_executor ex_;
  std::optional<asio::steady_timer> timer_;
  bool notified_ = false;
};

}  // namespace tc::http
