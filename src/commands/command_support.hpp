#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "util/text.hpp"

namespace tc {

// Full paths of the entries of dir whose names end in ".conf" (dot files and dangling links
// included), sorted by name in byte order. A missing or unreadable directory has none.
std::vector<std::string> confEntries(const std::string& dir);

// The last path element of path.
std::string_view baseName(std::string_view path);

// The texts joined with sep between them.
std::string joinTexts(const std::vector<std::string>& texts, std::string_view sep);

}  // namespace tc
