#pragma once
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>

#include "http/async.hpp"

namespace tc::http {

// Closes the socket if the deadline passes before the guard goes away, which makes the
// pending operation on it fail.
class Deadline {
 public:
  Deadline(asio::ip::tcp::socket& sock, std::chrono::steady_clock::duration d)
      : timer_(sock.get_executor(), d), alive_(std::make_shared<bool>(true)) {
    timer_.async_wait([&sock, alive = alive_, this](const error_code& ec) {
      if (ec || !*alive) return;
      fired_ = true;
      error_code ignored;
      sock.close(ignored);
    });
  }
  ~Deadline() {
    *alive_ = false;
    timer_.cancel();
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  bool fired() const { return fired_; }

 private:
  asio::steady_timer timer_;
  std::shared_ptr<bool> alive_;
  bool fired_ = false;
};

}  // namespace tc::http
