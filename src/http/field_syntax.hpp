#pragma once
// Byte classes and pieces of the HTTP/1.1 message grammar, shared by the request and the answer
// parsers.
#include <string_view>

#include "util/text.hpp"

namespace tc::http {

// A field-value byte: VCHAR, SP, HTAB or obs-text.
constexpr bool fieldValueChar(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b == '\t' || (b >= 0x20 && b != 0x7f);
}

// Chunk extensions as the grammar has them: *( BWS ";" BWS name [ BWS "=" BWS value ] ), the
// value a token or a closed quoted-string. A lenient parser lets an unclosed quote end at the
// line end, where another parser would read on past it.
bool validChunkExtensions(std::string_view s);

}  // namespace tc::http
