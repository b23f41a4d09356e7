/*
 * Builds the paths and tests the names the management commands work with. Both site path helpers
 * go through siteFileName(), so "shop" and "shop.conf" reach the same file; they join the name
 * unchecked, so isPlainName() has to come first.
 */
#include "commands/command_support.hpp"

#include <algorithm>

#include "commands/commands.hpp"
#include "config/host_table.hpp"

namespace tc {

std::vector<std::string> confEntries(const std::string& dir) {
  std::vector<std::string> paths;
  for (const std::string& name : listConfFiles(dir)) paths.push_back(joinPath(dir, name));
  return paths;
}

std::string availablePath(const Settings& settings, std::string_view site) {
  return joinPath(settings.SitesAvailableDir, siteFileName(site));
}

std::string enabledPath(const Settings& settings, std::string_view site) {
  return joinPath(settings.SitesEnabledDir, siteFileName(site));
}

std::string_view baseName(std::string_view path) {
  const auto slash = path.rfind('/');
  // A path ending in a slash gives an empty name.
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string joinTexts(const std::vector<std::string>& texts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) out.append(sep);
    out.append(texts[i]);
  }
  return out;
}

bool isPlainName(std::string_view name) {
  if (name.find('/') != std::string_view::npos) return false;
  if (std::any_of(name.begin(), name.end(), isControlByte)) return false;
  // Trimmed for this test only, so " .. " is refused as well; the caller's name keeps its spaces.
  const std::string_view trimmed = trimSpace(name);
  return !trimmed.empty() && trimmed != "." && trimmed != "..";
}

}  // namespace tc
