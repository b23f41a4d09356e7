#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/vhost.hpp"
#include "http/request.hpp"

namespace tc {

class ProxyServer;
class AccessLogBatch;

// What the dispatcher has learnt about a request by the time an answering branch runs.
struct RequestContext {
  ProxyServer& server;
  http::Request& req;
  VHostPtr site;
  SiteCounterShard& counts;  // the site's counters, this loop's shard
  const Location& location;
  std::string hostKey;
  std::string clientAddr;
  std::chrono::steady_clock::time_point start;
  // The URL path with dot segments resolved and runs of "/" merged: what the location was
  // matched on. Views the request or the dispatcher's storage; valid while the request runs.
  std::string_view path;

  // For the access log and the metrics, filled by the forwarder: the request body bytes
  // sent on, the upstream that answered and how long its answer's header took.
  std::int64_t bytesIn = 0;
  std::string_view upstream{};
  std::chrono::nanoseconds upstreamTime{-1};
  // The loop's batch the access line joins; null: written at once.
  AccessLogBatch* logBatch = nullptr;
};

// Writes the request's access-log line with what the context knows of it.
void logAnswer(const RequestContext& ctx, int status, std::int64_t bytes);

// hostKey: the Host value's host part (IPv6 without brackets), lower case.
std::string makeHostKey(std::string_view host);
// clientAddr: the host part of the peer address, empty when it does not split.
std::string makeClientAddr(std::string_view remoteAddr);

class UpstreamState;

// Index of the upstream for a request: the only one, or one drawn uniformly among those not
// marked down, or among all when every one is (one of them may have come back). upstreams
// must not be empty.
std::size_t pickUpstream(const std::vector<std::string>& upstreams, const UpstreamState& state);
// For a second attempt: another upstream than `failed`, drawn uniformly among those not marked
// down; none when there is no such upstream.
std::optional<std::size_t> pickOtherUpstream(const std::vector<std::string>& upstreams,
                                             const UpstreamState& state, std::size_t failed);

}  // namespace tc
