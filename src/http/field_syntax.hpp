#pragma once
// Byte classes of the HTTP/1.1 message grammar, shared by the request and the answer parsers.
#include <array>
#include <string_view>

namespace tc::http {

namespace detail {
// Per byte: 1 for a token char (tchar), 2 for a field-value char (VCHAR, SP, HTAB, obs-text).
inline constexpr std::array<unsigned char, 256> kFieldBytes = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 256; ++c) {
    if (c == '\t' || (c >= 0x20 && c != 0x7f)) t[c] |= 2;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) t[c] |= 1;
  }
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] |= 1;
  return t;
}();
}  // namespace detail

inline bool tokenChar(char c) { return detail::kFieldBytes[static_cast<unsigned char>(c)] & 1; }
inline bool fieldValueChar(char c) {
  return detail::kFieldBytes[static_cast<unsigned char>(c)] & 2;
}

// Chunk extensions as the grammar has them: *( BWS ";" BWS name [ BWS "=" BWS value ] ), the
// value a token or a closed quoted-string. A lenient parser lets an unclosed quote end at the
// line end, where another parser would read on past it.
bool validChunkExtensions(std::string_view s);

}  // namespace tc::http
