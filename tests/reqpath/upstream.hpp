/*
 * Runs a loopback HTTP server whose answers come from a Script callback. An acceptor thread gives
 * each connection its own thread, which loops in serve: read a request, record it, wake the
 * waiters, run the script, and go round again while the session stays open. Bytes read past one
 * request stay in the connection's buffer for the next. mu_ guards the recorded requests, the open
 * descriptors and the list of session threads, while the stop flag and the connection count are
 * atomics. Destruction ends the acceptor first, then breaks the open connections, then joins their
 * threads.
 */
#pragma once
// A small real upstream HTTP server for request-path tests: blocking sockets, one thread per
// connection. It records every request it reads (head, body, trailers) and answers through a
// script that writes raw bytes, so it can also misbehave (garbage, dying mid-body, silence).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tc::test {

using Fields = std::vector<std::pair<std::string, std::string>>;

inline bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Values of a field, by case-insensitive name.
inline std::vector<std::string> fieldValues(const Fields& fields, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields)
    if (equalsNoCase(k, name)) out.push_back(v);
  return out;
}

// Gives the first of several values. An absent field and an empty one both come back as an empty
// string; Received::count tells them apart.
inline std::string fieldValue(const Fields& fields, std::string_view name) {
  auto v = fieldValues(fields, name);
  return v.empty() ? std::string() : v.front();
}

struct Received {
  std::string method;
  std::string target;
  Fields headers;  // names exactly as they arrived, in order
  std::string body;
  bool chunked = false;
  bool complete = false;  // the whole body arrived
  Fields trailers;

  std::string get(std::string_view name) const { return fieldValue(headers, name); }
  std::size_t count(std::string_view name) const { return fieldValues(headers, name).size(); }
};

// One accepted connection, as the script sees it.
class UpstreamSession {
 public:
  explicit UpstreamSession(int fd) : fd_(fd) {}
  const Received& request() const { return req_; }
  // False once the peer is gone.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      // send may accept just part of the bytes, so the loop drops what went out and carries on.
      // MSG_NOSIGNAL makes a vanished peer an error return, where SIGPIPE would by default end the
      // whole test process.
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Ends the connection after the script (no further requests read).
  void close() { keepOpen_ = false; }
  // Blocks until the peer closes the connection or the time passes; true when it closed.
  bool waitPeerClose(std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) {
        char c;
        // MSG_PEEK leaves a waiting byte in the socket for the next read. Zero is an orderly close
        // and a negative result an error such as a reset; both count as closed.
        if (::recv(fd_, &c, 1, MSG_PEEK) <= 0) return true;
      }
    }
    return false;
  }

 private:
  // serve replaces req_ before each script run and checks keepOpen_ after it.
  friend class Upstream;
  int fd_;
  Received req_;
  bool keepOpen_ = true;
};

using Script = std::function<void(UpstreamSession&)>;

class Upstream {
 public:
  explicit Upstream(Script script) : script_(std::move(script)) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listenFd_, 128) != 0)
      throw std::runtime_error("upstream: cannot listen");
    socklen_t len = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    // The address was bound with port 0, so the kernel picked a free one and getsockname reports
    // it.
    port_ = ntohs(addr.sin_port);
    // Started last, from the constructor body, because the thread uses the listening socket and
    // also mu_, open_ and sessions_, which are declared after acceptor_.
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  Upstream(const Upstream&) = delete;
  Upstream& operator=(const Upstream&) = delete;

  ~Upstream() {
    // The flag is set before the shutdown, so that the accept loop sees it when accept4 fails and
    // returns.
    stopping_ = true;
    ::shutdown(listenFd_, SHUT_RDWR);
    // Once the acceptor has ended, nothing more is added to open_ or sessions_.
    acceptor_.join();
    ::close(listenFd_);
    {
      std::lock_guard lock(mu_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    // Joined without holding mu_, since a finishing serve needs that lock to remove its
    // descriptor.
    for (auto& t : sessions_) t.join();
  }

  unsigned short port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  bool stopping() const { return stopping_; }

  std::vector<Received> received() const {
    std::lock_guard lock(mu_);
    return received_;
  }
  Received last() const {
    std::lock_guard lock(mu_);
    return received_.empty() ? Received{} : received_.back();
  }
  std::size_t requestCount() const {
    std::lock_guard lock(mu_);
    return received_.size();
  }
  // Counts accepted connections, so several requests over one kept-alive connection add just 1.
  std::size_t connectionCount() const { return connections_; }
  // Waits until n requests have been recorded (their bodies read to the end or cut off).
  bool waitRequests(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    // The condition is tested before waiting, so requests recorded earlier count too. True means
    // the requests were read, not that they were answered: serve notifies before it runs the
    // script.
    return cv_.wait_for(lock, limit, [&] { return received_.size() >= n; });
  }

 private:
  void acceptLoop() {
    while (!stopping_) {
      int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopping_) return;
        continue;
      }
      ++connections_;
      // The limit applies to each recv, so a kept-alive connection that stays idle for 10 seconds
      // is dropped as well.
      timeval tv{10, 0};  // a test that goes wrong must not hang the suite
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::lock_guard lock(mu_);
      open_.push_back(fd);
      sessions_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    std::string buf;
    UpstreamSession session(fd);
    while (!stopping_ && session.keepOpen_) {
      session.req_ = Received{};
      if (!readRequest(fd, buf, session.req_)) break;
      bool complete = session.req_.complete;
      {
        std::lock_guard lock(mu_);
        received_.push_back(session.req_);
      }
      cv_.notify_all();
      // A request that was cut off is recorded with complete false, but the script is not run for
      // it.
      if (!complete) break;
      script_(session);
    }
    // The descriptor leaves open_ and is closed under one lock. Otherwise the destructor could
    // shut down a number that had already been reused for something else.
    std::lock_guard lock(mu_);
    std::erase(open_, fd);
    ::close(fd);
  }

  static bool fill(int fd, std::string& buf) {
    char tmp[16384];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<std::size_t>(n));
    return true;
  }

  // A line ending in CRLF from buf (refilled from fd); false when the peer stops.
  static bool line(int fd, std::string& buf, std::string& out) {
    std::size_t eol;
    while ((eol = buf.find("\r\n")) == std::string::npos)
      if (!fill(fd, buf)) return false;
    out = buf.substr(0, eol);
    buf.erase(0, eol + 2);
    return true;
  }

  static bool exact(int fd, std::string& buf, std::size_t n, std::string& out) {
    while (buf.size() < n)
      if (!fill(fd, buf)) {
        // What did arrive is kept, so a test can examine a body that broke off.
        out.append(buf);
        buf.clear();
        return false;
      }
    out.append(buf, 0, n);
    buf.erase(0, n);
    return true;
  }

  static void parseFields(int fd, std::string& buf, Fields& into, bool& ok) {
    std::string l;
    // An empty line ends the block with ok true; a peer that stops before it leaves ok false. A
    // line without a colon is stored as a name with an empty value.
    while ((ok = line(fd, buf, l)) && !l.empty()) {
      auto colon = l.find(':');
      std::string value = colon == std::string::npos ? "" : l.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      into.emplace_back(l.substr(0, colon), value);
    }
  }

  // False when no request head arrived at all.
  static bool readRequest(int fd, std::string& buf, Received& r) {
    std::string requestLine;
    if (!line(fd, buf, requestLine)) return false;
    auto sp1 = requestLine.find(' ');
    auto sp2 = requestLine.rfind(' ');
    r.method = requestLine.substr(0, sp1);
    // In "GET /a?b=1 HTTP/1.1" the first and last spaces are at 3 and 10, so the target is the 6
    // characters from position 4.
    r.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
    bool ok = true;
    parseFields(fd, buf, r.headers, ok);
    // The head broke off, so the request is reported as arrived but stays incomplete.
    if (!ok) return true;
    if (equalsNoCase(r.get("Transfer-Encoding"), "chunked")) {
      r.chunked = true;
      std::string sizeLine;
      while (line(fd, buf, sizeLine)) {
        // stoul stops at the first character that is not a hex digit, so a chunk extension is
        // ignored: "1a;x=y" gives 26.
        std::size_t size = std::stoul(sizeLine, nullptr, 16);
        if (size == 0) {
          parseFields(fd, buf, r.trailers, ok);
          r.complete = ok;
          return true;
        }
        std::string crlf;
        // The CRLF after each chunk's data is read into a scratch string, which keeps it out of
        // the body.
        if (!exact(fd, buf, size, r.body) || !exact(fd, buf, 2, crlf)) return true;
      }
      return true;
    }
    std::string cl = r.get("Content-Length");
    // Without a Content-Length zero bytes are wanted, so exact succeeds at once and the request is
    // complete with an empty body.
    r.complete = exact(fd, buf, cl.empty() ? 0 : std::stoul(cl), r.body);
    return true;
  }

  Script script_;
  int listenFd_ = -1;
  unsigned short port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> connections_{0};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> open_;
  std::vector<std::thread> sessions_;
  std::vector<Received> received_;
};

}  // namespace tc::test
