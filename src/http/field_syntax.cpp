/*
 * Checks chunk extension text in one left-to-right pass, with a single index that the lambdas and
 * the quoted-string loop all advance.
 */
#include "http/field_syntax.hpp"

#include <cstddef>

namespace tc::http {

bool validChunkExtensions(std::string_view s) {
  std::size_t i = 0;
  auto bws = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  };
  auto token = [&] {
    std::size_t start = i;
    while (i < s.size() && isTokenChar(s[i])) ++i;
    return i > start;
  };
  while (true) {
    bws();
    if (i == s.size()) return true;
    if (s[i++] != ';') return false;
    bws();
    if (!token()) return false;
    bws();
    // A name may stand alone; the loop's top then wants the end or a ';', so ";a b" fails at the
    // b.
    if (i == s.size() || s[i] != '=') continue;
    ++i;
    bws();
    if (i < s.size() && s[i] == '"') {
      for (++i;; ++i) {
        if (i >= s.size()) return false;
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '"') break;
        if (c == '\\') {
          if (++i >= s.size()) return false;
          c = static_cast<unsigned char>(s[i]);
        }
        // Escaped bytes are tested too: a backslash admits a quote, but not a line feed.
        if (c < 0x20 ? c != '\t' : c == 0x7f) return false;
      }
      ++i;
    } else if (!token()) {
      return false;
    }
  }
}

}  // namespace tc::http
