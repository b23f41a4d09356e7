#include "ops/host_counters.hpp"

#include <algorithm>
#include <charconv>

#include "proxy/proxy_server.hpp"
#include "util/json_text.hpp"

namespace tc {

CounterSnapshot snapshotCounters(const ProxyServer& server) {
  // The table is immutable once published, so holding the reference is as good as a copy.
  const HostTablePtr table = server.hostTable();
  CounterSnapshot out;
  out.reserve(table->size());
  for (const auto& [name, vhost] : *table) {
    const SiteCounters& c = vhost->Counters;
    out.emplace_back(name, HostCounters{c.bytesIn(), c.bytesOut(), c.requests()});
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

void appendCountersJson(std::string& out, const CounterSnapshot& counters) {
  out.push_back('{');
  bool first = true;
  for (const auto& [name, c] : counters) {
    if (!first) out.push_back(',');
    first = false;
    appendJsonString(out, name);
    out.append(":{\"bytes_in\":").append(std::to_string(c.BytesIn));
    out.append(",\"bytes_out\":").append(std::to_string(c.BytesOut));
    out.append(",\"requests\":").append(std::to_string(c.Requests));
    out.push_back('}');
  }
  out.push_back('}');
}

void appendJsonNumber(std::string& out, double v) {
  // Fixed format without a precision is the shortest round-trip text in plain notation.
  // The largest finite double needs 309 digits, the smallest denormal 326 characters.
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (r.ec != std::errc()) {
    out.push_back('0');
    return;
  }
  out.append(buf, r.ptr);
}

}  // namespace tc
