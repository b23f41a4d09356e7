#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tc {

class ProxyServer;

struct HostCounters {
  std::uint64_t BytesIn = 0;
  std::uint64_t BytesOut = 0;
  std::uint64_t Requests = 0;
};

// The counters of every host-table entry, sorted by host name.
using CounterSnapshot = std::vector<std::pair<std::string, HostCounters>>;

// Reads the counters of the current host table; the table's lock is held only to take it.
CounterSnapshot snapshotCounters(const ProxyServer& server);

// Appends the compact JSON object {"<host>":{"bytes_in":..,"bytes_out":..,"requests":..},...}.
void appendCountersJson(std::string& out, const CounterSnapshot& counters);

// Appends v as the shortest decimal text that reads back as the same double, in plain
// (never exponent) notation: 0.4 -> "0.4", 12.0 -> "12", 1e-7 -> "0.0000001".
void appendJsonNumber(std::string& out, double v);

}  // namespace tc
