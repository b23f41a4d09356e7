#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cluster/redis_connection.hpp"

namespace tc::cluster {

struct ClusterOptions {
  RedisEndpoint endpoint;
  std::string prefix = "tc-proxy:";  // lets several clusters share one Redis
  RedisConnection::Options connection;
};

// This process's link to the cluster's Redis: one pipelined connection per event loop, made
// on first use there, so a loop never waits for another (loops are single-threaded). The
// connections belong to their loops, so each closes while its loop's reactor still exists.
// Make it with std::make_shared. Logs once when Redis becomes
// unreachable and once when it is back.
class Cluster : public std::enable_shared_from_this<Cluster> {
 public:
  explicit Cluster(ClusterOptions opts) : opts_(std::move(opts)) {}

  // Runs one command on the connection of the calling coroutine's event loop.
  awaitable<std::optional<Reply>> exec(std::vector<std::string> args);
  // The same with the words as arguments (built here, outside any coroutine frame).
  template <class... Words>
  awaitable<std::optional<Reply>> command(Words&&... words) {
    return exec(std::vector<std::string>{std::string(std::forward<Words>(words))...});
  }

  // "<prefix><kind>:<name>", and "<prefix><kind>" for the one key of a kind.
  std::string key(std::string_view kind, std::string_view name) const;
  std::string key(std::string_view kind) const { return opts_.prefix + std::string(kind); }
  const RedisEndpoint& endpoint() const { return opts_.endpoint; }
  // False from a failed connection until one comes up again.
  bool reachable() const { return !outage_.load(std::memory_order_relaxed); }

 private:
  std::shared_ptr<RedisConnection> connectionFor(const asio::any_io_executor& ex);
  void reportUp();
  void reportDown(const std::string& why);

  const ClusterOptions opts_;
  std::atomic<bool> outage_{false};
};

}  // namespace tc::cluster
