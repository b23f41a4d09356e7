#pragma once
#include <boost/asio/ip/tcp.hpp>

#include <chrono>

#include "util/deadline.hpp"
#include "util/loop_service.hpp"

namespace tc::http {

// Closes the socket if the limit passes before the guard goes away, which makes the pending
// operation on it fail. rearm() moves the limit on (a relay that made progress).
class SocketDeadline {
 public:
  SocketDeadline(asio::ip::tcp::socket& sock, std::chrono::steady_clock::duration limit)
      : SocketDeadline(loopService<DeadlineWheel>(sock.get_executor()), sock, limit) {}
  SocketDeadline(DeadlineWheel& wheel, asio::ip::tcp::socket& sock,
                 std::chrono::steady_clock::duration limit)
      : limit_(limit), deadline_(wheel, [&sock] {
          error_code ignored;
          sock.close(ignored);
        }) {
    deadline_.arm(limit_);
  }
  void rearm() { deadline_.arm(limit_); }
  bool fired() const { return deadline_.fired(); }

 private:
  std::chrono::steady_clock::duration limit_;
  Deadline deadline_;
};

}  // namespace tc::http
