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
  return s;
}

}  // namespace tc
