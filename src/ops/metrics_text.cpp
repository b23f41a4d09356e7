/*
 * Produces the Prometheus text page from counters that are kept separately per loop. collect adds
 * the loops' counters into one plain Snapshot, and render formats that Snapshot without touching
 * the registry again. collect does not fill certificateExpiry, so those samples appear only when
 * the caller adds the entries between the two calls. All output goes through family, which writes
 * a metric's header, and sample, which writes one line; a family's header has to come before its
 * samples.
 */
#include "ops/metrics_text.hpp"

#include <algorithm>
#include <charconv>
#include <initializer_list>
#include <type_traits>

#include "util/json_text.hpp"
#include "util/version.hpp"

namespace tc::metrics {
namespace {

// Indexed by the same number as a site's requests array, so the order here decides which count
// gets which label; the two tables below pair up with refused and open in the same way.
constexpr std::array<std::string_view, kStatusClasses> kClassNames = {"1xx", "2xx", "3xx", "4xx",
                                                                      "5xx"};
constexpr std::array<std::string_view, kRefusals> kRefusalNames = {"rate_limit", "access_rule",
                                                                   "body_limit"};
constexpr std::array<std::string_view, kProtocols> kProtocolNames = {"http1", "http2",
                                                                     "websocket"};

// Gives the shortest text that reads back as the same double, which fits the buffer easily. Unlike
// appendJsonNumber this may pick exponent notation, which the metrics format accepts: 0.25 stays
// "0.25", while 1e-7 becomes "1e-07".
void appendDouble(std::string& out, double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// The largest 64-bit value has 20 digits, so the conversion cannot run out of room.
void appendNumber(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// The help text is copied without escaping, so it must hold no line feed or backslash.
void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

// One sample: name{label="value",...} number. Labels come as name/value pairs.
template <class Number>
void sample(std::string& out, std::string_view name,
            std::initializer_list<std::pair<std::string_view, std::string_view>> labels,
            Number value) {
  out.append(name);
  // Without labels the braces are left out as well, giving "name 5" rather than "name{} 5".
  if (labels.size() > 0) {
    out.push_back('{');
    bool first = true;
    for (const auto& [k, v] : labels) {
      if (!first) out.push_back(',');
      first = false;
      out.append(k).append("=\"");
      appendLabelValue(out, v);
      out.push_back('"');
    }
    out.push_back('}');
  }
  out.push_back(' ');
  // Chosen at compile time from the argument's type. Integers are cast to unsigned, so a negative
  // one would wrap to a huge number; callers must pass values of zero or more.
  if constexpr (std::is_floating_point_v<Number>) {
    appendDouble(out, value);
  } else {
    appendNumber(out, static_cast<std::uint64_t>(value));
  }
  out.push_back('\n');
}

// A counter family with one sample per item of `items`, labelled `label` with the item's name.
template <class Item>
void counterBy(std::string& out, std::string_view name, std::string_view help,
               std::string_view label, const std::vector<Item>& items,
               std::uint64_t Item::*field) {
  // The header is written even when items is empty, so the family stays visible without samples.
  family(out, name, "counter", help);
  for (const auto& item : items) sample(out, name, {{label, item.name}}, item.*field);
}

void renderSites(std::string& out, const Snapshot& s) {
  family(out, "tc_http_requests_total", "counter", "Requests answered, by site and status class.");
  // Each site gets a line for every status class, zeros included, so a series does not first
  // appear with its first hit.
  for (const auto& site : s.sites)
    for (std::size_t c = 0; c < kStatusClasses; ++c)
      sample(out, "tc_http_requests_total", {{"site", site.name}, {"code", kClassNames[c]}},
             site.requests[c]);
  counterBy(out, "tc_http_request_bytes_total",
            "Request body bytes passed on to upstreams, by site.", "site", s.sites,
            &Snapshot::Site::bytesIn);
  counterBy(out, "tc_http_response_bytes_total",
            "Response body bytes sent (before compression), by site.", "site", s.sites,
            &Snapshot::Site::bytesOut);
}

void renderUpstreams(std::string& out, const Snapshot& s) {
  counterBy(out, "tc_upstream_connect_failures_total",
            "Connections to an upstream that failed (not by time-out).", "upstream", s.upstreams,
            &Snapshot::Upstream::connectFailures);
  counterBy(out, "tc_upstream_timeouts_total",
            "Upstream connects and answer headers that ran out of time.", "upstream",
            s.upstreams, &Snapshot::Upstream::timeouts);
  constexpr std::string_view h = "tc_upstream_response_seconds";
  family(out, h, "histogram", "Time from sending a request upstream to its answer's header.");
  // The snapshot counts each answer in one bucket, but the format wants each bucket to include all
  // smaller ones, hence the running sum. Counts of 2, 3, 0 and 1 come out as 2, 5, 5 and 6.
  for (const auto& u : s.upstreams) {
    std::uint64_t cumulative = 0;
    // Runs one step past the bounds: answerBuckets has an extra last slot for answers slower than
    // every bound, and that slot is written as "+Inf".
    for (std::size_t b = 0; b <= kAnswerBuckets.size(); ++b) {
      cumulative += u.answerBuckets[b];
      std::string le = "+Inf";
      if (b < kAnswerBuckets.size()) {
        le.clear();
        appendDouble(le, kAnswerBuckets[b]);
      }
      sample(out, "tc_upstream_response_seconds_bucket", {{"upstream", u.name}, {"le", le}},
             cumulative);
    }
    // Times are added up in whole microseconds and published in seconds: 1500000 becomes 1.5.
    sample(out, "tc_upstream_response_seconds_sum", {{"upstream", u.name}},
           static_cast<double>(u.answerMicros) / 1e6);
    // Reuses the final running sum, so the count always equals the "+Inf" bucket, as a histogram
    // requires.
    sample(out, "tc_upstream_response_seconds_count", {{"upstream", u.name}}, cumulative);
  }
}

}  // namespace

// Invalid UTF-8 is replaced first, then the three characters that would break a quoted label are
// escaped: a"b becomes a\"b. A raw line feed would end the sample in the middle.
void appendLabelValue(std::string& out, std::string_view value) {
  for (char c : toValidUtf8(value)) {
    if (c == '\\') {
      out.append("\\\\");
    } else if (c == '"') {
      out.append("\\\"");
    } else if (c == '\n') {
      out.append("\\n");
    } else {
      out.push_back(c);
    }
  }
}

Snapshot collect(const Registry& registry) {
  Snapshot s;
  // A name's position in these lists is the index used to look up its counters in each loop. The
  // lists are taken once, so the vectors keep their size during the summing and a name added later
  // waits for the next collect.
  const auto siteNames = registry.sites.names();
  const auto upstreamNames = registry.upstreams.names();
  s.sites.resize(siteNames.size());
  for (std::size_t i = 0; i < siteNames.size(); ++i) s.sites[i].name = siteNames[i];
  s.upstreams.resize(upstreamNames.size());
  for (std::size_t i = 0; i < upstreamNames.size(); ++i) s.upstreams[i].name = upstreamNames[i];
  // Totals over all loops, needed only to work out the open connections; they start at zero
  // because every loop adds to them.
  std::array<std::uint64_t, kProtocols> opened{}, closed{};
  registry.forEachLoop([&](const LoopMetrics& m) {
    for (std::uint32_t i = 0; i < s.sites.size(); ++i) {
      const SiteCounters* c = m.sites.find(i);
      // A loop may hold no counters for this site; it then adds nothing, and the site keeps its
      // zeros or the other loops' sums.
      if (!c) continue;
      for (std::size_t k = 0; k < kStatusClasses; ++k) s.sites[i].requests[k] += c->requests[k].value();
      s.sites[i].bytesIn += c->bytesIn.value();
      s.sites[i].bytesOut += c->bytesOut.value();
    }
    for (std::uint32_t i = 0; i < s.upstreams.size(); ++i) {
      const UpstreamCounters* c = m.upstreams.find(i);
      if (!c) continue;
      auto& u = s.upstreams[i];
      u.connectFailures += c->connectFailures.value();
      u.timeouts += c->timeouts.value();
      for (std::size_t b = 0; b < u.answerBuckets.size(); ++b) u.answerBuckets[b] += c->answerBuckets[b].value();
      u.answerMicros += c->answerMicros.value();
    }
    s.cacheHits += m.cacheHits.value();
    s.cacheMisses += m.cacheMisses.value();
    for (std::size_t k = 0; k < kRefusals; ++k) s.refused[k] += m.refused[k].value();
    for (std::size_t k = 0; k < kProtocols; ++k) {
      // Closed is read before opened. The other way round, a connection that opened and ended
      // between the two reads would be counted as closed only, making the open figure too low.
      closed[k] += m.closed[k].value();
      opened[k] += m.opened[k].value();
    }
    s.tlsHandshakes += m.tlsHandshakes.value();
    s.tlsHandshakeFailures += m.tlsHandshakeFailures.value();
    s.acmeOrderFailures += m.acmeOrderFailures.value();
  });
  // A close may be seen before the opening it ends: never below zero.
  for (std::size_t k = 0; k < kProtocols; ++k)
    s.open[k] = opened[k] > closed[k] ? opened[k] - closed[k] : 0;
  return s;
}

std::string render(const Snapshot& s) {
  std::string out;
  // A rough size to save reallocations; the text may grow past it.
  out.reserve(2048 + s.sites.size() * 512 + s.upstreams.size() * 1536);
  family(out, "tc_build_info", "gauge", "Version of the running server.");
  // The value is a constant 1; the information is in the version label.
  sample(out, "tc_build_info", {{"version", Version}}, 1);
  renderSites(out, s);
  renderUpstreams(out, s);
  family(out, "tc_cache_hits_total", "counter", "Requests answered from the response cache.");
  sample(out, "tc_cache_hits_total", {}, s.cacheHits);
  family(out, "tc_cache_misses_total", "counter", "Cacheable requests the cache could not answer.");
  sample(out, "tc_cache_misses_total", {}, s.cacheMisses);
  family(out, "tc_requests_refused_total", "counter",
         "Requests refused by a rate limit, an access rule or a body limit.");
  for (std::size_t k = 0; k < kRefusals; ++k)
    sample(out, "tc_requests_refused_total", {{"reason", kRefusalNames[k]}}, s.refused[k]);
  family(out, "tc_open_connections", "gauge", "Client connections open now, by protocol.");
  for (std::size_t k = 0; k < kProtocols; ++k)
    sample(out, "tc_open_connections", {{"protocol", kProtocolNames[k]}}, s.open[k]);
  family(out, "tc_tls_handshakes_total", "counter", "TLS handshakes completed.");
  sample(out, "tc_tls_handshakes_total", {}, s.tlsHandshakes);
  family(out, "tc_tls_handshake_failures_total", "counter",
         "TLS handshakes that failed (no certificate for the name included).");
  sample(out, "tc_tls_handshake_failures_total", {}, s.tlsHandshakeFailures);
  family(out, "tc_certificate_expiry_timestamp_seconds", "gauge",
         "End of validity of the stored certificate of each configured name.");
  // Expiry times are signed, so one before the epoch is raised to 0 before the cast; otherwise -1
  // would be printed as 18446744073709551615.
  for (const auto& [name, at] : s.certificateExpiry)
    sample(out, "tc_certificate_expiry_timestamp_seconds", {{"name", name}},
           static_cast<std::uint64_t>(std::max<std::int64_t>(at, 0)));
  family(out, "tc_acme_order_failures_total", "counter", "Certificate orders that failed.");
  sample(out, "tc_acme_order_failures_total", {}, s.acmeOrderFailures);
  return out;
}

}  // namespace tc::metrics
