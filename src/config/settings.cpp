#include "config/settings.hpp"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace tc {

namespace {
bool envEquals(const char* name, std::string_view value) {
  const char* v = std::getenv(name);
  return v && value == v;
}
}  // namespace

Settings settingsFromEnvironment() {
  Settings s;
  if (const char* dir = std::getenv("TC_ACME_DIRECTORY"); dir && *dir) s.acmeDirectory = dir;
  s.backgroundIssuance = !envEquals("TC_ACME_BACKGROUND", "off");
  if (const char* drain = std::getenv("TC_DRAIN_SECONDS"); drain && *drain) {
    unsigned seconds = 0;
    auto [end, ec] = std::from_chars(drain, drain + std::strlen(drain), seconds);
    if (ec == std::errc() && *end == '\0' && seconds <= 3600)
      s.drainTimeout = std::chrono::seconds(seconds);
  }
  if (envEquals("TC_ACCESS_LOG_FORMAT", "json")) s.accessLogFormat = Settings::AccessLogFormat::json;
  s.metrics = !envEquals("TC_METRICS", "off");
  if (const char* redis = std::getenv("TC_CLUSTER_REDIS"); redis && *redis) s.clusterRedis = redis;
  if (const char* prefix = std::getenv("TC_CLUSTER_PREFIX"); prefix && *prefix)
    s.clusterPrefix = prefix;
  if (const char* key = std::getenv("TC_CLUSTER_KEY"); key && *key) s.clusterKey = key;
  return s;
}

}  // namespace tc
