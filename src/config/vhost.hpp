#pragma once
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

  std::atomic<std::uint64_t> Requests{0};
  std::atomic<std::uint64_t> BytesIn{0};
  std::atomic<std::uint64_t> BytesOut{0};
  // The metrics' label slot of the site, given when the table loads (0: unknown host).
  std::uint32_t MetricsSite = 0;
};

using VHostPtr = std::shared_ptr<VHost>;

}  // namespace tc
