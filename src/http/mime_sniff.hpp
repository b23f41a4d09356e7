#pragma once
#include <cstddef>
#include <string_view>

namespace tc::http {

// How many leading bytes of a resource the sniffer looks at.
inline constexpr std::size_t kSniffLength = 512;

// The content type of a resource by its first bytes, after the WHATWG MIME Sniffing rules for
// a resource without a declared type: HTML and XML markers, PDF and PostScript, byte-order
// marks, images, audio and video, fonts and archives; "text/plain; charset=utf-8" when no
// binary byte occurs; "application/octet-stream" otherwise. Only the first 512 bytes count.
std::string_view sniffContentType(std::string_view data);

}  // namespace tc::http
