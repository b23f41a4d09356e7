#include "config/host_table.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "config/site_parser.hpp"
#include "util/process_log.hpp"

namespace tc {
namespace {

// Requests are looked up by their lower-cased Host value, so the keys are folded the same way;
// a site file that writes Shop.Test is then served for shop.test.
std::string foldHostName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::vector<std::string> listConfFiles(const std::string& dir) {
  namespace fs = std::filesystem;
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // An error part-way through ends the listing; what was read so far still counts.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.ends_with(".conf")) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

HostTablePtr loadConfigs(const Settings& settings) {
  auto table = std::make_shared<HostTable>();
  for (const std::string& name : listConfFiles(settings.SitesEnabledDir)) {
    const std::string path = joinPath(settings.SitesEnabledDir, name);
    ParseResult parsed = parseConfig(path);
    if (!parsed) {
      logf("[Proxy] Error parsing %s: %s", path.c_str(), parsed.error.c_str());
      continue;
    }
    for (const std::string& serverName : parsed.vhost->ServerNames) {
      auto stored = table->insert_or_assign(foldHostName(serverName), parsed.vhost).first;
      logf("[Proxy] Loaded: %s", stored->first.c_str());
    }
  }
  return table;
}

}  // namespace tc
