#include "util/text.hpp"

#include <algorithm>
#include <array>

namespace tc {
namespace {

// UTF-8 forms of the non-ASCII white-space code points (U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000). Each starts with a lead byte, so
// matching them byte-wise never lands inside another character.
constexpr std::array<std::string_view, 19> kUnicodeSpaces = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};

bool isAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

std::size_t spaceLengthAt(std::string_view s, bool back) {
  if (s.empty()) return 0;
  if (isAsciiSpace(back ? s.back() : s.front())) return 1;
  for (std::string_view ws : kUnicodeSpaces) {
    if (back ? s.ends_with(ws) : s.starts_with(ws)) return ws.size();
  }
  return 0;
}

std::string_view trimSpace(std::string_view s) {
  while (std::size_t n = spaceLengthAt(s, false)) s.remove_prefix(n);
  while (std::size_t n = spaceLengthAt(s, true)) s.remove_suffix(n);
  return s;
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

bool isControlByte(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b < 0x20 || b == 0x7F;
}

void appendVisible(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::size_t run = 0;  // start of the bytes not yet appended
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (!isControlByte(c) && c != '"' && c != '\\') continue;
    const auto b = static_cast<unsigned char>(c);
    out.append(s.substr(run, i - run));
    const char escaped[4] = {'\\', 'x', kHex[b >> 4], kHex[b & 0xF]};
    out.append(escaped, sizeof escaped);
    run = i + 1;
  }
  out.append(s.substr(run));
}

std::string visibleText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  appendVisible(out, s);
  return out;
}

bool isToken(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), isTokenChar); }

std::string asciiLowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = asciiLower(c);
  return out;
}

}  // namespace tc
