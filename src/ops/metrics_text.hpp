#pragma once
// The Prometheus text exposition format (version 0.0.4) of the counters.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/metrics.hpp"

namespace tc::metrics {

inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

// The counters of every thread added up, with their label values.
struct Snapshot {
  struct Site {
    std::string name;
    std::array<std::uint64_t, kStatusClasses> requests{};
    std::uint64_t bytesIn = 0;
    std::uint64_t bytesOut = 0;
  };
  struct Upstream {
    std::string name;
    std::uint64_t connectFailures = 0;
    std::uint64_t timeouts = 0;
    std::array<std::uint64_t, kAnswerBuckets.size() + 1> answerBuckets{};  // not cumulative
    std::uint64_t answerMicros = 0;
  };
  std::vector<Site> sites;
  std::vector<Upstream> upstreams;
  std::uint64_t cacheHits = 0;
  std::uint64_t cacheMisses = 0;
  std::array<std::uint64_t, kRefusals> refused{};
  std::array<std::uint64_t, kProtocols> open{};
  std::uint64_t tlsHandshakes = 0;
  std::uint64_t tlsHandshakeFailures = 0;
  std::uint64_t acmeOrderFailures = 0;
  // Certificate end of validity by name, in seconds since the epoch.
  std::vector<std::pair<std::string, std::int64_t>> certificateExpiry;
};

// Adds up every record of the registry (certificates are the caller's to fill in).
Snapshot collect(const Registry& registry);

// The exposition text, one family after another, each with HELP and TYPE lines.
std::string render(const Snapshot& s);

// A label value as the format quotes it: backslash, double quote and line feed escaped, and
// bytes that are not UTF-8 replaced.
void appendLabelValue(std::string& out, std::string_view value);

}  // namespace tc::metrics
