#include "proxy/loop_sites.hpp"

#include "proxy/proxy_server.hpp"

namespace tc {

asio::execution_context::id LoopSites::id;

VHostPtr LoopSites::lookup(ProxyServer& server, std::string_view hostKey) {
  if (version_ == 0) shard_ = server.loopShards.fetch_add(1, std::memory_order_relaxed);
  // A swap publishes the table before its version, so a version seen here comes with that
  // table or a later one.
  if (const auto version = server.hostTableVersion.load(std::memory_order_acquire);
      version != version_) {
    held_ = std::make_shared<const HostTablePtr>(server.hostTable());
    version_ = version;
  }
  const HostTable& table = **held_;
  auto it = table.find(hostKey);
  if (it == table.end()) return nullptr;
  // The table keeps its sites; the view's hold keeps the table.
  return VHostPtr(held_, it->second.get());
}

}  // namespace tc
