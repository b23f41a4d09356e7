#include "config/settings.hpp"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace tc {

Settings settingsFromEnvironment() {
  Settings s;
  if (const char* dir = std::getenv("TC_ACME_DIRECTORY"); dir && *dir) s.acmeDirectory = dir;
  const char* background = std::getenv("TC_ACME_BACKGROUND");
  s.backgroundIssuance = !(background && std::string_view(background) == "off");
  if (const char* drain = std::getenv("TC_DRAIN_SECONDS"); drain && *drain) {
    unsigned seconds = 0;
    auto [end, ec] = std::from_chars(drain, drain + std::strlen(drain), seconds);
    if (ec == std::errc() && *end == '\0' && seconds <= 3600)
      s.drainTimeout = std::chrono::seconds(seconds);
  }
  if (const char* redis = std::getenv("TC_CLUSTER_REDIS"); redis && *redis) s.clusterRedis = redis;
  if (const char* prefix = std::getenv("TC_CLUSTER_PREFIX"); prefix && *prefix)
    s.clusterPrefix = prefix;
  if (const char* key = std::getenv("TC_CLUSTER_KEY"); key && *key) s.clusterKey = key;
  return s;
}

std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
    } else if (seg == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return b.empty() ? std::string() : cleanPath(b);
  if (b.empty()) return cleanPath(a);
  std::string s(a);
  s.push_back('/');
  s.append(b);
  return cleanPath(s);
}

}  // namespace tc
