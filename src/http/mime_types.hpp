#pragma once
#include <string_view>

namespace tc::http {

// Content type for a file name's extension (".html", with the dot), or empty when none is
// known. The built-in table wins over the system's list (/etc/mime.types), which fills in the
// rest; the extension is looked up as written, then lower-cased. The table is built once, on
// first use, and never changes afterwards.
std::string_view typeByExtension(std::string_view ext);

// The extension of the last path segment, with the dot; empty when it has none.
std::string_view extensionOf(std::string_view path);

}  // namespace tc::http
