#pragma once
// A raw HTTP/2 client over TLS for abuse tests: it writes whatever frames it is told, valid or
// not, and reads frames back. Blocking, with a receive time limit.
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "http/async.hpp"
#include "support/read_within.hpp"

namespace tc::hardening::h2 {

enum FrameType : std::uint8_t {
  DATA = 0, HEADERS = 1, RST_STREAM = 3, SETTINGS = 4, PING = 6, GOAWAY = 7,
  WINDOW_UPDATE = 8, CONTINUATION = 9
};
enum Flags : std::uint8_t { END_STREAM = 1, ACK = 1, END_HEADERS = 4 };

struct Frame {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint32_t stream = 0;
  std::string payload;
};

inline std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

inline std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                         const std::string& payload = {}) {
  std::size_t n = payload.size();
  std::string out{static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n),
                  static_cast<char>(type), static_cast<char>(flags)};
  return out + be32(stream & 0x7fffffff) + payload;
}

// HPACK literal without indexing, name given as a static-table index (or 0: a literal name).
inline std::string literal(std::uint8_t nameIndex, const std::string& name, const std::string& value) {
  auto str = [](const std::string& s) {
    std::string out;
    std::size_t n = s.size();
    if (n < 127) {
      out.push_back(static_cast<char>(n));
    } else {  // 7-bit prefix integer
      out.push_back(0x7f);
      n -= 127;
      while (n >= 128) {
        out.push_back(static_cast<char>(0x80 | (n & 0x7f)));
        n >>= 7;
      }
      out.push_back(static_cast<char>(n));
    }
    return out + s;
  };
  std::string out;
  out.push_back(static_cast<char>(nameIndex));  // < 15 always here
  if (nameIndex == 0) out += str(name);
  return out + str(value);
}

// GET https://<authority><path>: indexed :method GET and :scheme https, literal :authority
// and :path.
inline std::string getBlock(const std::string& authority, const std::string& path = "/") {
  return std::string("\x82\x87", 2) + literal(1, "", authority) + literal(4, "", path);
}

class Client {
 public:
  // receiveBuffer > 0: the socket's receive buffer, set before connecting (a client that can
  // hold only that much unread).
  Client(unsigned short port, const std::string& sni, int receiveBuffer = 0)
      : ctx_(asio::ssl::context::tls_client), s_(io_, ctx_) {
    static const unsigned char alpn[] = {2, 'h', '2'};
    SSL_set_alpn_protos(s_.native_handle(), alpn, sizeof alpn);
    s_.set_verify_mode(asio::ssl::verify_none);
    SSL_set_tlsext_host_name(s_.native_handle(), sni.c_str());
    s_.lowest_layer().open(asio::ip::tcp::v4());
    if (receiveBuffer > 0)
      ::setsockopt(s_.lowest_layer().native_handle(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer,
                   sizeof receiveBuffer);
    s_.lowest_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    setTimeout(std::chrono::milliseconds(5000));
    s_.handshake(asio::ssl::stream_base::client);
    const unsigned char* p = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(s_.native_handle(), &p, &len);
    if (std::string(reinterpret_cast<const char*>(p), len) != "h2")
      throw std::runtime_error("no h2");
    send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(SETTINGS, 0, 0));
  }

  void setTimeout(std::chrono::milliseconds t) {
    timeout_ = t;
    timeval tv{static_cast<time_t>(t.count() / 1000), static_cast<suseconds_t>(t.count() % 1000 * 1000)};
    ::setsockopt(s_.lowest_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(s_.lowest_layer().native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }

  // False once the server stopped taking bytes.
  bool send(const std::string& bytes) {
    error_code ec;
    asio::write(s_, asio::buffer(bytes), ec);
    return !ec;
  }

  // The next frame; nullopt when the connection ended or nothing came in time.
  std::optional<Frame> next() {
    while (true) {
      if (buf_.size() >= 9) {
        std::size_t len = (std::uint8_t(buf_[0]) << 16) | (std::uint8_t(buf_[1]) << 8) | std::uint8_t(buf_[2]);
        if (buf_.size() >= 9 + len) {
          Frame f;
          f.type = static_cast<std::uint8_t>(buf_[3]);
          f.flags = static_cast<std::uint8_t>(buf_[4]);
          f.stream = ((std::uint8_t(buf_[5]) << 24) | (std::uint8_t(buf_[6]) << 16) |
                      (std::uint8_t(buf_[7]) << 8) | std::uint8_t(buf_[8])) & 0x7fffffff;
          f.payload = buf_.substr(9, len);
          buf_.erase(0, 9 + len);
          return f;
        }
      }
      char tmp[16384];
      error_code ec;
      std::size_t n = testsupport::readSomeWithin(io_, s_, asio::buffer(tmp), timeout_, ec);
      if (ec == asio::error::timed_out) {
        timedOut_ = true;
        return std::nullopt;
      }
      if (ec) return std::nullopt;
      buf_.append(tmp, n);
    }
  }

  // Reads until the connection ends or goes quiet for the time limit; reports a GOAWAY seen
  // on the way and its error code.
  struct End {
    bool goaway = false;
    std::uint32_t error = 0;
    bool closed = false;
  };
  End readToEnd() {
    End e;
    while (auto f = next()) {
      if (f->type == GOAWAY && f->payload.size() >= 8) {
        e.goaway = true;
        e.error = (std::uint8_t(f->payload[4]) << 24) | (std::uint8_t(f->payload[5]) << 16) |
                  (std::uint8_t(f->payload[6]) << 8) | std::uint8_t(f->payload[7]);
      }
    }
    e.closed = !timedOut_;
    return e;
  }

 private:
  asio::io_context io_;
  asio::ssl::context ctx_;
  asio::ssl::stream<asio::ip::tcp::socket> s_;
  std::string buf_;
  std::chrono::milliseconds timeout_{5000};
  bool timedOut_ = false;
};

}  // namespace tc::hardening::h2
