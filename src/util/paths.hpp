#pragma once
// Lexical path helpers: no file system access.
#include <string>
#include <string_view>

namespace tc {

// Joins two paths with "/" and cleans the result lexically.
std::string joinPath(std::string_view a, std::string_view b);
// Lexical clean: repeated separators, "." and ".." segments resolved; never ends in "/" except "/".
std::string cleanPath(std::string_view p);
// Whether cleanPath(p) would give p back; tells without building anything.
bool isCleanPath(std::string_view p) noexcept;

}  // namespace tc
