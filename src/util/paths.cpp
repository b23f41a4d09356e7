#include "util/paths.hpp"

#include <cstring>

namespace tc {

namespace {

// Cleans s where it stands: the output never runs ahead of the input it came from (a segment
// is written only after the separator before it was read), so one buffer serves both.
void cleanInPlace(std::string& s) {
  if (s.empty()) {
    s = ".";
    return;
  }
  const bool rooted = s.front() == '/';
  const std::size_t root = rooted ? 1 : 0;
  std::size_t w = root;       // end of the output
  std::size_t fixed = root;   // output before this is a root or leading ".." segments
  std::size_t r = 0;
  const std::size_t n = s.size();
  while (r < n) {
    std::size_t j = s.find('/', r);
    if (j == std::string::npos) j = n;
    const std::size_t len = j - r;
    const bool dot = len == 1 && s[r] == '.';
    const bool dotdot = len == 2 && s[r] == '.' && s[r + 1] == '.';
    if (len == 0 || dot) {
    } else if (dotdot) {
      if (w > fixed) {  // drop the last segment
        while (w > fixed && s[w - 1] != '/') --w;
        if (w > fixed) --w;
      } else if (!rooted) {  // a relative path may climb above its start
        if (w > 0) s[w++] = '/';
        s[w++] = '.';
        s[w++] = '.';
        fixed = w;
      }
    } else {
      if (w > root) s[w++] = '/';
      std::memmove(s.data() + w, s.data() + r, len);
      w += len;
    }
    r = j + 1;
  }
  s.resize(w);
  if (s.empty()) s = ".";
}

}  // namespace

std::string cleanPath(std::string_view p) {
  std::string s(p);
  cleanInPlace(s);
  return s;
}

bool isCleanPath(std::string_view p) noexcept {
  if (p == "." || p == "/") return true;
  if (p.empty()) return false;
  const bool rooted = p.front() == '/';
  if (rooted) p.remove_prefix(1);
  bool leading = !rooted;  // ".." stays only at the start of a relative path
  for (;;) {
    const std::size_t j = p.find('/');
    const std::string_view segment = p.substr(0, j);
    if (segment.empty() || segment == ".") return false;
    if (segment != "..") leading = false;
    else if (!leading) return false;
    if (j == std::string_view::npos) return true;
    p.remove_prefix(j + 1);
  }
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return {};
  std::string s;
  s.reserve(a.size() + 1 + b.size());
  s.append(a);
  if (!a.empty() && !b.empty()) s.push_back('/');
  s.append(b);
  cleanInPlace(s);
  return s;
}

}  // namespace tc
