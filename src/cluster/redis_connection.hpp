#pragma once
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/redis_url.hpp"
#include "http/async.hpp"

struct redisReader;

namespace tc::cluster {

// One RESP reply, copied out of the parser.
struct Reply {
  enum class Type { nil, integer, string, status, error, array };
  Type type = Type::nil;
  long long integer = 0;
  std::string str;  // string, status and error text
  std::vector<Reply> elements;

  bool isError() const { return type == Type::error; }
  bool isNil() const { return type == Type::nil; }
};

// Told when a connection comes up or goes down, for the once-per-outage log lines.
struct ConnectionEvents {
  std::function<void()> up;
  std::function<void(const std::string& why)> down;
};

// A pipelined Redis connection driven by the event loop it was made on; use it from that loop
// only. hiredis formats the commands and parses the replies, Asio does the I/O, so no call
// ever blocks the loop. Commands issued together go out in one write and their replies are
// matched in order. While the server cannot be reached, commands fail at once (callers fall
// back to what they have locally) and a new connection is tried with growing back-off, which
// only the first connection's commands wait for; a
// command that gets no reply within the command timeout drops the connection, so a slow server
// counts as down.
class RedisConnection : public std::enable_shared_from_this<RedisConnection> {
 public:
  struct Options {
    std::chrono::milliseconds connectTimeout{2000};
    std::chrono::milliseconds commandTimeout{1000};
    std::chrono::milliseconds firstRetry{250};
    std::chrono::milliseconds maxRetry{10'000};
  };

  RedisConnection(asio::any_io_executor ex, RedisEndpoint endpoint, Options opts,
                  ConnectionEvents events);
  ~RedisConnection();
  RedisConnection(const RedisConnection&) = delete;
  RedisConnection& operator=(const RedisConnection&) = delete;

  // The reply, or nullopt when the server is unreachable or the connection dropped. Error
  // replies are replies: check isError().
  awaitable<std::optional<Reply>> exec(std::vector<std::string> args);

  // Drops the connection and fails what is pending; the next command reconnects.
  void close();
  // The loop is going away: fails what is pending and closes, reporting no outage. A command
  // still waiting for its reply would otherwise keep the connection alive through its own
  // caller's frame, which holds the connection.
  void shutdown();

 private:
  using Handler = asio::any_completion_handler<void(std::optional<Reply>)>;
  enum class State { down, connecting, up };
  struct Pending {
    Handler handler;  // empty for the connection's own AUTH and SELECT
  };

  void enqueue(std::vector<std::string> args, Handler h);
  void startConnect();
  awaitable<void> connect();
  awaitable<void> readLoop();
  awaitable<void> watchdog();
  void flush();
  void fail(const std::string& why);
  void deliver(std::optional<Reply> reply);

  asio::any_io_executor ex_;
  RedisEndpoint endpoint_;
  Options opts_;
  ConnectionEvents events_;
  std::shared_ptr<asio::ssl::context> tlsContext_;
  std::shared_ptr<asio::ssl::stream<asio::ip::tcp::socket>> stream_;  // coroutines keep theirs
  std::unique_ptr<redisReader, void (*)(redisReader*)> reader_;
  State state_ = State::down;
  unsigned generation_ = 0;  // bumped per connection so stale tasks of an old one stop
  std::chrono::steady_clock::time_point retryAt_{};
  std::chrono::milliseconds retryDelay_{0};
  std::chrono::steady_clock::time_point lastProgress_{};
  std::string out_;      // formatted commands not yet written
  std::string writing_;  // the batch being written
  bool writeBusy_ = false;
  std::deque<Pending> pending_;  // in the order their commands were queued
};

}  // namespace tc::cluster
