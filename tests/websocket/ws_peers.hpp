// Test peers for the tunnel: a WebSocket echo upstream and a WebSocket client, both speaking
// just enough of RFC 6455 (handshake, framing, close) over blocking sockets.
#pragma once
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/read_within.hpp"

namespace wstest {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

enum Opcode : int { kText = 1, kBinary = 2, kClose = 8 };

struct Frame {
  int opcode = 0;
  std::string payload;
};

// One final frame; clients mask, servers do not.
inline std::string encodeFrame(int opcode, std::string_view payload, bool mask) {
  std::string out;
  out.push_back(static_cast<char>(0x80 | opcode));
  const unsigned char maskBit = mask ? 0x80 : 0;
  if (payload.size() < 126) {
    out.push_back(static_cast<char>(maskBit | payload.size()));
  } else if (payload.size() < 65536) {
    out.push_back(static_cast<char>(maskBit | 126));
    for (int shift = 8; shift >= 0; shift -= 8)
      out.push_back(static_cast<char>(payload.size() >> shift));
  } else {
    out.push_back(static_cast<char>(maskBit | 127));
    for (int shift = 56; shift >= 0; shift -= 8)
      out.push_back(static_cast<char>(static_cast<std::uint64_t>(payload.size()) >> shift));
  }
  const char key[4] = {0x12, 0x34, 0x56, 0x78};
  if (mask) out.append(key, 4);
  for (std::size_t i = 0; i < payload.size(); ++i)
    out.push_back(mask ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i]);
  return out;
}

// Removes one whole frame from the front of buf; nullopt while it is incomplete.
inline std::optional<Frame> takeFrame(std::string& buf) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(buf[i]); };
  if (buf.size() < 2) return std::nullopt;
  std::size_t pos = 2;
  std::uint64_t len = byte(1) & 0x7f;
  const bool masked = byte(1) & 0x80;
  std::size_t extra = len == 126 ? 2 : len == 127 ? 8 : 0;
  if (buf.size() < pos + extra) return std::nullopt;
  if (extra > 0) {
    len = 0;
    for (std::size_t i = 0; i < extra; ++i) len = (len << 8) | byte(pos + i);
    pos += extra;
  }
  const std::size_t keyAt = pos;
  if (masked) pos += 4;
  if (buf.size() < pos + len) return std::nullopt;
  Frame f{byte(0) & 0x0f, buf.substr(pos, static_cast<std::size_t>(len))};
  if (masked)
    for (std::size_t i = 0; i < f.payload.size(); ++i) f.payload[i] ^= buf[keyAt + i % 4];
  buf.erase(0, pos + static_cast<std::size_t>(len));
  return f;
}

inline std::string acceptKey(std::string_view key) {
  std::string text(key);
  text.append("258EAFA5-E914-47DA-95CA-C5AB0DC85B11");
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  unsigned char out[64];
  int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

// Value of a header field in a request or response head (first match, any letter case).
inline std::string headerValue(std::string_view head, std::string_view name) {
  std::size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos && pos + 2 < head.size()) {
    std::size_t end = head.find("\r\n", pos + 2);
    std::string_view line = head.substr(pos + 2, end - pos - 2);
    std::size_t colon = line.find(':');
    if (colon == name.size() &&
        std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      return std::string(v);
    }
    pos = end;
  }
  return {};
}

// A WebSocket echo server. Requests under "/refuse" get 400 with a body; under "/raw" the
// server only records what arrives. A text message "close-now" makes it drop the connection.
class EchoUpstream {
 public:
  struct Conn {
    std::string head;      // the request head as received, up to the blank line
    std::string received;  // every byte after the head
    bool closedByPeer = false;
  };

  EchoUpstream() : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    acceptThread_ = std::thread([this] { acceptLoop(); });
  }
  ~EchoUpstream() {
    error_code ec;
    // Closing alone does not wake a thread blocked in accept(); shutting it down does.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    acceptor_.close(ec);
    {
      std::lock_guard lock(mu_);
      for (auto& s : sockets_) s->shutdown(tcp::socket::shutdown_both, ec);
    }
    acceptThread_.join();
    for (auto& t : connThreads_) t.join();
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  std::string url(std::string_view path = "") const {
    return "http://127.0.0.1:" + std::to_string(port()) + std::string(path);
  }

  // Waits up to 5 s for connection i to satisfy pred; returns a copy of its state.
  template <class Pred>
  std::optional<Conn> waitFor(std::size_t i, Pred pred) {
    std::unique_lock lock(mu_);
    bool ok = cv_.wait_for(lock, std::chrono::seconds(5),
                           [&] { return i < conns_.size() && pred(conns_[i]); });
    if (!ok) return std::nullopt;
    return conns_[i];
  }
  std::size_t connections() {
    std::lock_guard lock(mu_);
    return conns_.size();
  }

 private:
  void acceptLoop() {
    while (true) {
      auto s = std::make_shared<tcp::socket>(ioc_);
      error_code ec;
      acceptor_.accept(*s, ec);
      if (ec) return;
      std::lock_guard lock(mu_);
      sockets_.push_back(s);
      conns_.emplace_back();
      connThreads_.emplace_back([this, s, i = conns_.size() - 1] { serve(*s, i); });
    }
  }

  void update(std::size_t i, const std::function<void(Conn&)>& f) {
    {
      std::lock_guard lock(mu_);
      f(conns_[i]);
    }
    cv_.notify_all();
  }

  void serve(tcp::socket& s, std::size_t i) {
    std::string buf;
    char chunk[65536];
    bool headDone = false;
    auto readMore = [&] {
      error_code ec;
      std::size_t n = s.read_some(asio::buffer(chunk), ec);
      buf.append(chunk, n);
      if (n > 0 && headDone) update(i, [&](Conn& c) { c.received.append(chunk, n); });
      return !ec;
    };
    bool open = true;
    std::size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos && (open = readMore())) {
    }
    if (!open) return markClosed(i);
    std::string head = buf.substr(0, end + 4);
    buf.erase(0, end + 4);
    headDone = true;
    update(i, [&](Conn& c) {
      c.head = head;
      c.received = buf;
    });
    const std::string target =
        head.substr(head.find(' ') + 1, head.find(" HTTP/") - head.find(' ') - 1);
    error_code ec;
    if (target.starts_with("/raw")) {
      while (readMore()) {
      }
      return markClosed(i);
    }
    if (target.starts_with("/refuse")) {
      asio::write(
          s,
          asio::buffer(std::string_view("HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\n"
                                        "Content-Length: 13\r\n\r\nnot upgraded\n")),
          ec);
      while (readMore()) {
      }
      return markClosed(i);
    }
    std::string answer =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        acceptKey(headerValue(head, "Sec-WebSocket-Key")) + "\r\n\r\n";
    asio::write(s, asio::buffer(answer), ec);
    while (true) {
      while (auto f = takeFrame(buf)) {
        // Shut down, not closed: the socket object stays valid until the server goes away.
        if (f->opcode == kText && f->payload == "close-now") {
          s.shutdown(tcp::socket::shutdown_both, ec);
          return;
        }
        asio::write(s, asio::buffer(encodeFrame(f->opcode, f->payload, false)), ec);
        if (f->opcode == kClose) {
          s.shutdown(tcp::socket::shutdown_both, ec);
          return;
        }
      }
      if (!readMore()) return markClosed(i);
    }
  }

  void markClosed(std::size_t i) {
    update(i, [](Conn& c) { c.closedByPeer = true; });
  }

  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::thread acceptThread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Conn> conns_;
  std::vector<std::shared_ptr<tcp::socket>> sockets_;
  std::vector<std::thread> connThreads_;
};

inline std::string upgradeRequest(std::string_view target, std::string_view host,
                                  std::string_view extraFields = "") {
  std::string r;
  r.append("GET ").append(target).append(" HTTP/1.1\r\nHost: ").append(host).append("\r\n");
  r.append("Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n");
  r.append("Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n");
  r.append(extraFields).append("\r\n");
  return r;
}

// A blocking WebSocket client over a plain or TLS stream. A read that waits 5 s for data
// fails with timed_out, so a broken tunnel fails the test instead of hanging it.
template <class Stream>
class WsClient {
 public:
  explicit WsClient(Stream& s) : s_(s) {}

  void send(std::string_view bytes) { asio::write(s_, asio::buffer(bytes)); }
  void sendFrame(int opcode, std::string_view payload) { send(encodeFrame(opcode, payload, true)); }

  // The answer head up to the blank line; empty when the connection ends first.
  std::string readHead() {
    std::size_t end;
    while ((end = in_.find("\r\n\r\n")) == std::string::npos)
      if (!readMore()) return {};
    std::string head = in_.substr(0, end + 4);
    in_.erase(0, end + 4);
    return head;
  }
  // Exactly n bytes; fewer when the connection ends first.
  std::string readBytes(std::size_t n) {
    while (in_.size() < n)
      if (!readMore()) break;
    std::string out = in_.substr(0, n);
    in_.erase(0, out.size());
    return out;
  }
  std::optional<Frame> readFrame() {
    while (true) {
      if (auto f = takeFrame(in_)) return f;
      if (!readMore()) return std::nullopt;
    }
  }
  // Everything until the connection ends; ended tells whether it did (not a time-out).
  std::string readToEnd(bool& ended) {
    while (readMore()) {
    }
    ended = lastError_ != asio::error::timed_out;
    return std::exchange(in_, {});
  }

 private:
  // One read, given up after 5 s.
  bool readMore() {
    auto& ioc = static_cast<asio::io_context&>(s_.get_executor().context());
    char chunk[65536];
    std::size_t n = tc::testsupport::readSomeWithin(ioc, s_, asio::buffer(chunk),
                                                    std::chrono::seconds(5), lastError_);
    in_.append(chunk, n);
    return !lastError_;
  }

  Stream& s_;
  std::string in_;
  error_code lastError_;
};

}  // namespace wstest
