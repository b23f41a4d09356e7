#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace tc {

// Length of the white-space character at the front (or, with back, the end) of s, 0 if none:
// the ASCII blanks and the Unicode space characters in UTF-8.
std::size_t spaceLengthAt(std::string_view s, bool back);

// s without leading and trailing white space (as spaceLengthAt counts it).
std::string_view trimSpace(std::string_view s);

// "&", "<", ">", '"' and "'" as character references.
std::string htmlEscape(std::string_view s);

}  // namespace tc
