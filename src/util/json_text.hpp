#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace tc {

// Appends s as a quoted JSON string. Besides the escapes JSON requires, "<", ">" and "&" become
// \u003c, \u003e and \u0026 and U+2028/U+2029 are escaped, so the text is safe to embed in HTML
// and JavaScript; every byte that is not part of valid UTF-8 becomes \ufffd.
void appendJsonString(std::string& out, std::string_view s);

// Length of the well-formed UTF-8 sequence at the start of s (1 to 4), or 0 when s is empty or
// starts with an ill-formed one (overlong forms, surrogates and values above U+10FFFF included).
std::size_t utf8SequenceLength(std::string_view s);

// s with every byte that is not part of a well-formed UTF-8 sequence replaced by U+FFFD.
std::string toValidUtf8(std::string_view s);

}  // namespace tc
