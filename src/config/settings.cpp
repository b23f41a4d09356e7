/*
 * Builds the server's Settings from the defaults in the header, overlaid with environment
 * variables. An empty or unusable value leaves its default in place without a message. The
 * variables are read when settingsFromEnvironment is called, so a later change needs another call.
 */
#include "config/settings.hpp"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

namespace tc {

namespace {
// The match is exact, letter case included: TC_METRICS=OFF leaves metrics on. An unset variable
// equals nothing.
bool envEquals(const char* name, std::string_view value) {
  const char* v = std::getenv(name);
  return v && value == v;
}

// A whole number up to `max` from the environment; anything else keeps the default.
template <class T>
std::optional<T> envNumber(const char* name, T max) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  T n{};
  auto [end, ec] = std::from_chars(v, v + std::strlen(v), n);
  // The number must reach the end of the text: "10s" stops at the "s" and is refused.
  if (ec != std::errc() || *end != '\0' || n > max) return std::nullopt;
  return n;
}
}  // namespace

Settings settingsFromEnvironment() {
  Settings s;
  if (const char* dir = std::getenv("TC_ACME_DIRECTORY"); dir && *dir) s.acmeDirectory = dir;
  // Turns issuance on unless told otherwise, though the plain Settings default is off.
  s.backgroundIssuance = !envEquals("TC_ACME_BACKGROUND", "off");
  // The 3600u makes T unsigned, so a minus sign does not parse; 3601 is over the limit and keeps
  // 10 seconds.
  if (auto seconds = envNumber("TC_DRAIN_SECONDS", 3600u)) s.drainTimeout = std::chrono::seconds(*seconds);
  constexpr std::size_t kMaxIdle = 1'000'000;
  if (auto n = envNumber("TC_UPSTREAM_IDLE_PER_HOST", kMaxIdle)) s.upstreamIdlePerHost = *n;
  if (auto n = envNumber("TC_UPSTREAM_IDLE_TOTAL", kMaxIdle)) s.upstreamIdleTotal = *n;
  if (envEquals("TC_ACCESS_LOG_FORMAT", "json")) s.accessLogFormat = Settings::AccessLogFormat::json;
  s.metrics = !envEquals("TC_METRICS", "off");
  s.http3 = !envEquals("TC_HTTP3", "off");
  if (const char* redis = std::getenv("TC_CLUSTER_REDIS"); redis && *redis) s.clusterRedis = redis;
  if (const char* prefix = std::getenv("TC_CLUSTER_PREFIX"); prefix && *prefix)
    s.clusterPrefix = prefix;
  if (const char* key = std::getenv("TC_CLUSTER_KEY"); key && *key) s.clusterKey = key;
  return s;
}

}  // namespace tc
