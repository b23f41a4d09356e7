#pragma once
// Pieces shared by the HTTP/1.1 and HTTP/2 server connections.
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <string>
#include <string_view>

#include "http/async.hpp"
#include "http/request.hpp"
#include "http/server.hpp"

namespace tc::http {

// The current "Date" field value, formatted once per second per thread.
std::string_view httpDate();

// Host part of a peer endpoint text as "ip:port" or "[v6]:port".
std::string endpointText(const asio::ip::tcp::endpoint& ep);

// Runs the handler with a boundary that turns an escaped exception into a 500 or an abort.
awaitable<void> invokeHandler(const Handler& handler, ResponseWriter& w, Request& req,
                              bool& headerSent);

// One waiter, many notifiers, all on one thread: a timer used as an event.
class Signal {
 public:
  explicit Signal(const asio::any_io_executor& ex) : timer_(ex) {
    timer_.expires_at(std::chrono::steady_clock::time_point::max());
  }
  void notify() {
    notified_ = true;
    timer_.cancel();
  }
  awaitable<void> wait();
  void reset() { notified_ = false; }

 private:
  asio::steady_timer timer_;
  bool notified_ = false;
};

// Closes a connection once its deadline passes. Moving the deadline later costs nothing: the
// timer fires at the old time, sees the new one and sleeps again.
class Watchdog {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Watchdog(const asio::any_io_executor& ex) : timer_(ex) {}
  void set(Clock::time_point deadline);
  void disable() { set(Clock::time_point::max()); }
  // Resolves when the deadline has passed (then the caller closes the transport) or when
  // stop() was called.
  awaitable<bool> expired();
  void stop() {
    stopped_ = true;
    timer_.cancel();
  }

 private:
  asio::steady_timer timer_;
  Clock::time_point deadline_ = Clock::time_point::max();
  bool stopped_ = false;
};

}  // namespace tc::http
