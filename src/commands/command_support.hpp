#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.hpp"
#include "util/text.hpp"

namespace tc {

// Full paths of the entries of dir whose names end in ".conf" (dot files and dangling links
// included), sorted by name in byte order. A missing or unreadable directory has none.
std::vector<std::string> confEntries(const std::string& dir);

// Where the site file of a site argument lives in SitesAvailableDir, and its link in
// SitesEnabledDir.
std::string availablePath(const Settings& settings, std::string_view site);
std::string enabledPath(const Settings& settings, std::string_view site);

// The last path element of path.
std::string_view baseName(std::string_view path);

// The texts joined with sep between them.
std::string joinTexts(const std::vector<std::string>& texts, std::string_view sep);

// A site name or domain that names one file inside its directory: false when it holds a "/" or
// a control byte (NUL included), or is empty, "." or ".." once trimmed.
bool isPlainName(std::string_view name);

}  // namespace tc
