#pragma once
#include <boost/asio/execution_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "http/answer_parser.hpp"
#include "http/async.hpp"
#include "http/url.hpp"
#include "util/coarse_clock.hpp"

namespace tc::http {

// One connection to an upstream, plain or TLS, with the bytes read past the last answer.
struct UpstreamConn {
  std::variant<asio::ip::tcp::socket, asio::ssl::stream<asio::ip::tcp::socket>> stream;
  boost::beast::flat_buffer buffer;
  std::string key;
  bool reused = false;
  std::string head;  // the request head being sent; its room serves request after request
  // The parser of the answer being read and its fields' text. They live with the connection:
  // the text's room serves answer after answer, and the parser stays out of the exchange's
  // coroutine frames (Asio recycles frames only up to about 1 KiB).
  FlatFields answerFields;
  std::optional<AnswerParser> answer;

  asio::ip::tcp::socket& socket();
  void close();
};

// Idle upstream connections of one event loop. Each loop has its own pool (an execution
// context service), so taking and returning connections needs no lock.
class UpstreamPool : public asio::execution_context::service {
 public:
  using key_type = UpstreamPool;
  static asio::execution_context::id id;

  explicit UpstreamPool(asio::execution_context& ctx);
  ~UpstreamPool() override;


  // An idle connection, or null. With checkOpen, only one the upstream has not closed (one
  // syscall); without, the caller handles a closed one by sending again.
  std::unique_ptr<UpstreamConn> take(const std::string& key, bool checkOpen = true);
  // Keeps a connection for reuse within the idle limits.
  void put(std::unique_ptr<UpstreamConn> conn);

  // Opens a new connection within the connect time-out (TLS verified against the host).
  awaitable<std::unique_ptr<UpstreamConn>> connect(const UpstreamTarget& target,
                                                   std::chrono::milliseconds timeout,
                                                   error_code& ec);

  // Limits of this loop's share of the process-wide idle bounds.
  void setLimits(std::size_t total, std::size_t perHost) {
    maxIdle_ = total;
    maxIdlePerHost_ = perHost;
  }
  std::size_t idleCount() const { return idleTotal_; }

  static constexpr std::chrono::seconds idleTimeout{90};

 private:
  void shutdown() override;
  void sweep();

  struct Idle {
    std::unique_ptr<UpstreamConn> conn;
    CoarseClock::time_point since;  // idle ages are seconds long
  };
  asio::ssl::context tls_;
  std::unordered_map<std::string, std::deque<Idle>> idle_;
  std::size_t idleTotal_ = 0;
  std::size_t maxIdle_ = 200;
  std::size_t maxIdlePerHost_ = 20;
  std::unique_ptr<asio::steady_timer> sweeper_;
};

}  // namespace tc::http
