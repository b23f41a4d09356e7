#pragma once
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace tc {

namespace detail {
inline constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c)
    t[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();
}  // namespace detail

// A character allowed in a token (RFC 9110 tchar), as in a header name.
constexpr bool isTokenChar(char c) { return detail::kTokenChars[static_cast<unsigned char>(c)]; }

// The value of a hexadecimal digit (either case), -1 for any other byte.
constexpr int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// ASCII 'A' to 'Z' in lower case, every other byte as it is.
constexpr char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
// s with every byte through asciiLower.
std::string asciiLowered(std::string_view s);

// Length of the white-space character at the front (or, with back, the end) of s, 0 if none:
// the ASCII blanks and the Unicode space characters in UTF-8.
std::size_t spaceLengthAt(std::string_view s, bool back);

// s without leading and trailing white space (as spaceLengthAt counts it).
std::string_view trimSpace(std::string_view s);

// "&", "<", ">", '"' and "'" as character references.
std::string htmlEscape(std::string_view s);

// An ASCII control byte: 0x00 to 0x1F and DEL.
bool isControlByte(char c);

// Appends s to out with every control byte, '"' and '\\' written as \xHH, so that outside
// text can neither break a line nor close a quoted field of it. Text that needs no escape is
// appended as it stands.
void appendVisible(std::string& out, std::string_view s);

// s as appendVisible writes it.
std::string visibleText(std::string_view s);

// A token (RFC 9110): one or more of the characters allowed in a header name.
bool isToken(std::string_view s);

}  // namespace tc
