/*
 * Maps file extensions to content types through one hash table, filled from the built-in pairs and
 * then from the system's list. Lookups share that table, which is read-only once built, and return
 * views into its strings, valid as long as the table itself. Keys carry the dot and are lower
 * case, which the lookup's second attempt depends on.
 */
#include "http/mime_types.hpp"

#include <fstream>
#include <sstream>
#include <string>

#include "util/string_map.hpp"

namespace tc::http {
namespace {

constexpr std::string_view kSystemList = "/etc/mime.types";

constexpr std::pair<std::string_view, std::string_view> kBuiltin[] = {
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".mp4", "video/mp4"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".webm", "video/webm"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xml", "text/xml; charset=utf-8"},
};

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Text types from the system list are served as UTF-8 unless they name a charset.
std::string withCharset(std::string type) {
  if (type.starts_with("text/") && type.find("charset=") == std::string::npos)
    type += "; charset=utf-8";
  return type;
}

// "type ext ext ..." lines; "#" starts a comment.
void mergeSystemList(StringMap<std::string>& table) {
  // If the file cannot be opened, the first getline fails and the built-in entries stand alone.
  std::ifstream in{std::string(kSystemList)};
  std::string line;
  while (std::getline(in, line)) {
    if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream fields(line);
    std::string type, ext;
    if (!(fields >> type)) continue;
    type = withCharset(std::move(type));
    while (fields >> ext) {
      std::string key(1, '.');
      key.append(lowerAscii(ext));
      // Leaves an existing key untouched, so built-in types win, and among the list's lines the
      // first to name an extension.
      table.try_emplace(std::move(key), type);
    }
  }
}

const StringMap<std::string>& table() {
  // Initialization of a local static is thread-safe, so concurrent first callers wait for one
  // build.
  static const StringMap<std::string> t = [] {
    StringMap<std::string> m;
    for (const auto& [ext, type] : kBuiltin) m.emplace(ext, type);
    mergeSystemList(m);
    return m;
  }();
  return t;
}

}  // namespace

std::string_view typeByExtension(std::string_view ext) {
  if (ext.empty()) return {};
  const auto& t = table();
  if (auto it = t.find(ext); it != t.end()) return it->second;
  if (auto it = t.find(lowerAscii(ext)); it != t.end()) return it->second;
  return {};
}

// Scans backwards and stops at a slash: "a/b.tar.gz" gives ".gz", "v1.2/readme" gives nothing, and
// ".profile" comes back whole.
std::string_view extensionOf(std::string_view path) {
  for (std::size_t i = path.size(); i-- > 0;) {
    if (path[i] == '/') break;
    if (path[i] == '.') return path.substr(i);
  }
  return {};
}

}  // namespace tc::http
