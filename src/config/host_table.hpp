#pragma once
#include <memory>
#include <string>
#include <unordered_map>

#include "config/settings.hpp"
#include "config/vhost.hpp"

namespace tc {

// Host name (lower case) -> site. Built whole by loadConfigs and never edited afterwards.
using HostTable = std::unordered_map<std::string, VHostPtr>;
using HostTablePtr = std::shared_ptr<const HostTable>;

// Parses every "*.conf" entry of SitesEnabledDir in byte order of the names; logs
// "[Proxy] Loaded: %s" per name and "[Proxy] Error parsing %s: %v" per failed file.
HostTablePtr loadConfigs(const Settings& settings);

// "*.conf" entry names of a directory (not subdirectories' contents), sorted by bytes.
// A missing or unreadable directory gives none.
std::vector<std::string> listConfFiles(const std::string& dir);

}  // namespace tc
