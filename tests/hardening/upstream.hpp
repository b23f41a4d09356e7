/*
 * Runs an HTTP/1 server on a free loopback port that keeps the bytes it receives and the requests
 * it parses from them. One thread accepts and gives each connection a blocking thread of its own,
 * which reads, records, parses and then answers as the chosen mode says. These threads share the
 * byte log, the request list and the open descriptors under one mutex, and a test reads copies
 * through the accessors. Destruction wakes the blocked threads and joins them.
 */
#pragma once
// A loopback upstream that records every byte it receives, for checking what the proxy lets
// through. Blocking sockets on threads of its own: it must never depend on the proxy's loops.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tc::hardening {

class RecordingUpstream {
 public:
  enum class Mode {
    echo,       // answers every request with its body
    silent,     // reads, never answers
    garbage,    // answers bytes that are no HTTP, then closes
    dieMidBody,  // announces a long body, sends part of it, closes
    slow         // echoes, a second late
  };

  struct Received {
    std::string raw;   // the request's bytes as they arrived
    std::string body;  // decoded body
    bool chunked = false;
    bool hasLength = false;
  };

  explicit RecordingUpstream(Mode mode = Mode::echo) : mode_(mode) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port stays 0, so the kernel picks a free one; getsockname below learns which, and the
    // accepting thread starts only once port_ is set.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 64) != 0)
      throw std::runtime_error("upstream listen failed");
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  RecordingUpstream(const RecordingUpstream&) = delete;
  RecordingUpstream& operator=(const RecordingUpstream&) = delete;

  // The order matters. stop_ is set before the shutdown, so that the accept it wakes finds the
  // flag and ends the loop. Once the acceptor is joined no connection can be added, so one pass
  // over open_ reaches them all. mu_ is released before the workers are joined because serve needs
  // it to finish.
  ~RecordingUpstream() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
    ::close(listener_);
  }

  unsigned short port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::size_t connections() const { return accepted_.load(); }
  // Connections that ended (the proxy closed them, or the upstream did).
  std::size_t closedConnections() const { return closed_.load(); }
  std::string bytes() const {
    std::lock_guard lock(mu_);
    return bytes_;
  }
  std::vector<Received> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void acceptLoop() {
    while (!stop_) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stop_) return;
        continue;
      }
      ++accepted_;
      std::lock_guard lock(mu_);
      open_.push_back(fd);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    namespace bhttp = boost::beast::http;
    std::optional<bhttp::request_parser<bhttp::string_body>> parser;
    std::string pending;
    std::string raw;
    char buf[16384];
    // A Beast parser reads one message, so each request gets a new one. Eager makes it go on from
    // the head into the body.
    auto fresh = [&] {
      parser.emplace();
      parser->eager(true);
      parser->body_limit(boost::none);
      raw.clear();
    };
    fresh();
    while (true) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      {
        std::lock_guard lock(mu_);
        bytes_.append(buf, static_cast<std::size_t>(n));
      }
      pending.append(buf, static_cast<std::size_t>(n));
      bool closeNow = false;
      // One read may hold part of a request or several. The parser takes what it can and the rest
      // stays in pending: after need_more until the next recv, otherwise for another turn.
      while (!pending.empty() && !closeNow) {
        boost::beast::error_code ec;
        std::size_t used = parser->put(boost::asio::buffer(pending), ec);
        raw.append(pending, 0, used);
        pending.erase(0, used);
        if (ec == bhttp::error::need_more) break;
        if (ec) {
          closeNow = true;
          break;
        }
        if (!parser->is_done()) continue;
        Received r;
        r.raw = raw;
        r.body = parser->get().body();
        r.chunked = parser->chunked();
        r.hasLength = parser->content_length().has_value();
        {
          // Recorded before the answer goes out, so a client that has its answer will find the
          // request in requests().
          std::lock_guard lock(mu_);
          requests_.push_back(r);
        }
        closeNow = !answer(fd, r.body);
        fresh();
      }
      if (closeNow) break;
    }
    ::shutdown(fd, SHUT_RDWR);
    // Erasing and closing under one lock keeps the destructor from shutting down a number the
    // system has already given to another descriptor.
    std::lock_guard lock(mu_);
    std::erase(open_, fd);
    ::close(fd);
    ++closed_;
  }

  // False when the connection is to end.
  bool answer(int fd, const std::string& body) {
    std::string out;
    switch (mode_) {
      case Mode::silent:
        return true;
      case Mode::garbage:
        out = "this is not http\r\n\r\n\x01\x02\x03";
        sendAll(fd, out);
        return false;
      case Mode::dieMidBody:
        // Of the 100000 bytes announced 1000 are sent, so the reader is 99000 short when the
        // connection closes.
        out = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nContent-Type: text/plain\r\n\r\n" +
              std::string(1000, 'x');
        sendAll(fd, out);
        return false;
      case Mode::slow:
        std::this_thread::sleep_for(std::chrono::seconds(1));
        [[fallthrough]];
      case Mode::echo:
        out = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\n\r\n" + body;
        return sendAll(fd, out);
    }
    return false;
  }

  static bool sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
      // send may take only part of the data. MSG_NOSIGNAL makes a write to a closed peer return an
      // error instead of raising SIGPIPE, which would end the process.
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  Mode mode_;
  int listener_ = -1;
  unsigned short port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> accepted_{0};
  std::atomic<std::size_t> closed_{0};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<int> open_;
  std::string bytes_;
  std::vector<Received> requests_;
};

}  // namespace tc::hardening
