#pragma once
// The host table as one event loop sees it. Looking a site up in the shared table takes the
// table's lock and a reference on the site: locked writes to cache lines that every loop
// writes, on every request. This view holds the table for its loop, takes it again only after
// a swap, and the sites it hands out count their references on the view's own hold.
#include <boost/asio/execution_context.hpp>

#include <cstdint>
#include <memory>
#include <string_view>

#include "config/host_table.hpp"
#include "util/asio.hpp"

namespace tc {

class ProxyServer;

class LoopSites : public asio::execution_context::service {
 public:
  using key_type = LoopSites;
  static asio::execution_context::id id;

  explicit LoopSites(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  // The site of hostKey in the server's current table, or null.
  VHostPtr lookup(ProxyServer& server, std::string_view hostKey);
  // The loop's shard of a site's counters (valid after the first lookup).
  SiteCounterShard& counters(VHost& site) const { return site.Counters.shard(shard_); }

 private:
  void shutdown() override { held_.reset(); }

  std::shared_ptr<const HostTablePtr> held_;
  std::uint64_t version_ = 0;  // of the table held; the server's start at 1
  std::size_t shard_ = 0;
};

}  // namespace tc
