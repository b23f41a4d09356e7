#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/url.hpp"

namespace tc {

struct IPRule {
  std::string IP;
  bool Allow = false;
};

struct RedirectRule {
  std::string From;
  std::string To;
  std::int64_t Code = 301;
};

struct Location {
  std::string Path;
  std::vector<std::string> Upstreams;
  // Upstreams parsed for the forwarder, in the same order; filled when the site is loaded.
  std::vector<std::optional<http::UpstreamTarget>> UpstreamTargets;
  std::string StaticDir;
  std::string Index;
  bool SPA = false;
  bool WebSocket = false;
  std::int64_t RateLimit = 0;
  std::int64_t MaxBodyMB = 0;
  std::int64_t CacheTTL = 0;
  std::map<std::string, std::string> AddHeaders;
  // The metrics' label slot of each upstream, beside Upstreams; given when the table loads.
  std::vector<std::uint32_t> MetricsUpstreams;
};

// A site's traffic counters in shards on cache lines of their own. Each event loop counts in
// its own shard, so no request writes a line that another loop's requests write, or that holds
// the site's settings every request reads. Readers add the shards up.
struct alignas(64) SiteCounterShard {
  std::atomic<std::uint64_t> Requests{0};
  std::atomic<std::uint64_t> BytesIn{0};
  std::atomic<std::uint64_t> BytesOut{0};
};

class SiteCounters {
 public:
  // Loops past this many share shards: the counts stay exact, only the lines are shared.
  static constexpr std::size_t kShards = 16;

  SiteCounterShard& shard(std::size_t loop) { return shards_[loop % kShards]; }
  std::uint64_t requests() const { return sum(&SiteCounterShard::Requests); }
  std::uint64_t bytesIn() const { return sum(&SiteCounterShard::BytesIn); }
  std::uint64_t bytesOut() const { return sum(&SiteCounterShard::BytesOut); }

 private:
  std::uint64_t sum(std::atomic<std::uint64_t> SiteCounterShard::*field) const {
    std::uint64_t total = 0;
    for (const auto& s : shards_) total += (s.*field).load(std::memory_order_relaxed);
    return total;
  }
  std::array<SiteCounterShard, kShards> shards_;
};

// One site file. Immutable once published in the host table, except the counters.
struct VHost {
  std::vector<std::string> ServerNames;
  bool SSL = false;
  bool RedirectHTTP = false;
  bool GzipEnabled = false;
  std::string ErrorPageDir;
  std::vector<IPRule> IPRules;
  std::vector<RedirectRule> Redirects;
  std::vector<Location> Locations;

  SiteCounters Counters;
  // The metrics' label slot of the site, given when the table loads (0: unknown host).
  std::uint32_t MetricsSite = 0;
};

using VHostPtr = std::shared_ptr<VHost>;

}  // namespace tc
