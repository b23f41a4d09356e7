/*
 * Sends cluster commands over the Redis connection that belongs to the calling loop. exec() asks
 * connectionFor() for it, which looks in a LoopConnections service kept by the loop's execution
 * context and creates the connection when there is none. The connections report back through weak
 * pointers, and the atomic outage_ flag, shared by all loops, turns their reports into one log
 * line per change.
 */
#include "cluster/cluster.hpp"

#include <boost/asio/this_coro.hpp>

#include "util/process_log.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace tc::cluster {

awaitable<std::optional<Reply>> Cluster::exec(std::vector<std::string> args) {
  auto conn = connectionFor(co_await asio::this_coro::executor);
  co_return co_await conn->exec(std::move(args));
}

// With the prefix "tc-proxy:", kind "cert" and name "example.com" the key is
// "tc-proxy:cert:example.com": 9 + 4 + 11 characters and 1 for the colon, which is what reserve()
// asks for.
std::string Cluster::key(std::string_view kind, std::string_view name) const {
  std::string k;
  k.reserve(opts_.prefix.size() + kind.size() + name.size() + 1);
  k.append(opts_.prefix).append(kind).append(":").append(name);
  return k;
}

namespace {

// One loop's Redis connections, one per cluster that used the loop. Only the loop's own thread
// touches it; shutdown() fails their pending commands and drops them while the loop's services all
// still exist.
class LoopConnections : public asio::execution_context::service {
 public:
  using key_type = LoopConnections;
  // Asio looks the service up by this id, so an execution context holds one LoopConnections.
  static asio::execution_context::id id;
  explicit LoopConnections(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  // Entries of destroyed clusters go first. Locking before comparing also means a new cluster that
  // reuses an old one's address cannot match the old entry.
  std::shared_ptr<RedisConnection> find(const Cluster* cluster) {
    std::erase_if(conns_, [](const Entry& e) { return e.cluster.expired(); });
    for (const Entry& e : conns_)
      if (e.cluster.lock().get() == cluster) return e.conn;
    return nullptr;
  }
  void add(std::weak_ptr<const Cluster> cluster, std::shared_ptr<RedisConnection> conn) {
    conns_.push_back({std::move(cluster), std::move(conn)});
  }

 private:
  struct Entry {
    std::weak_ptr<const Cluster> cluster;
    std::shared_ptr<RedisConnection> conn;
  };
  void shutdown() override {
    // The connection drops its event callbacks here, so a loop that ends is not logged as an
    // outage.
    for (const Entry& e : conns_) e.conn->shutdown();
    conns_.clear();
  }
  std::vector<Entry> conns_;
};

asio::execution_context::id LoopConnections::id;

}  // namespace

std::shared_ptr<RedisConnection> Cluster::connectionFor(const asio::any_io_executor& ex) {
  auto& loop = asio::use_service<LoopConnections>(asio::query(ex, asio::execution::context));
  if (auto conn = loop.find(this)) return conn;
  // Loops are single-threaded, so the connection may run on whichever executor of the loop
  // asked first. The events reach the cluster only while it lives.
  std::weak_ptr<Cluster> weak = weak_from_this();
  // A strong pointer in the callbacks would let the connection keep its cluster alive, and find()
  // would never see the entry expire.
  auto conn = std::make_shared<RedisConnection>(ex, opts_.endpoint, opts_.connection,
                                                ConnectionEvents{[weak] {
                                                                   if (auto self = weak.lock())
                                                                     self->reportUp();
                                                                 },
                                                                 [weak](const std::string& why) {
                                                                   if (auto self = weak.lock())
                                                                     self->reportDown(why);
                                                                 }});
  loop.add(weak_from_this(), conn);
  return conn;
}

void Cluster::reportUp() {
  if (outage_.exchange(false))
    logf("[Proxy] Cluster storage %s is back: limits and certificates are shared again",
         opts_.endpoint.address().c_str());
}

void Cluster::reportDown(const std::string& why) {
  // exchange() returns the old value, so if four loops lose Redis together, the first gets false
  // and logs while the other three get true and stay silent. Failed retries are silent for the
  // same reason.
  if (!outage_.exchange(true))
    logf(
        "[Proxy] Cluster storage %s unreachable (%s): rate limits are per instance until it "
        "is back",
        opts_.endpoint.address().c_str(), why.c_str());
}

}  // namespace tc::cluster
