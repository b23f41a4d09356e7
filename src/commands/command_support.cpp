#include "commands/command_support.hpp"

#include <algorithm>
#include <array>
#include <filesystem>

#include "config/settings.hpp"

namespace tc {

namespace {

// The multi-byte UTF-8 forms of the Unicode white-space characters.
// U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
constexpr std::array<std::string_view, 19> kUnicodeSpaces = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

bool asciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Length of the white-space character at the front (or back) of s, 0 if there is none.
std::size_t spaceAt(std::string_view s, bool back) {
  if (s.empty()) return 0;
  if (asciiSpace(back ? s.back() : s.front())) return 1;
  const auto matches = [&](std::string_view sp) {
    return back ? s.ends_with(sp) : s.starts_with(sp);
  };
  for (std::string_view sp : kUnicodeSpaces) {
    if (matches(sp)) return sp.size();
  }
  return 0;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  while (std::size_t n = spaceAt(s, false)) s.remove_prefix(n);
  while (std::size_t n = spaceAt(s, true)) s.remove_suffix(n);
  return s;
}

std::vector<std::string> confEntries(const std::string& dir) {
  namespace fs = std::filesystem;
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.ends_with(".conf")) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  std::vector<std::string> paths;
  paths.reserve(names.size());
  for (const std::string& name : names) paths.push_back(joinPath(dir, name));
  return paths;
}

std::string_view baseName(std::string_view path) {
  const auto slash = path.rfind('/');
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

}  // namespace tc
