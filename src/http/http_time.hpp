#pragma once
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace tc::http {

// "Sun, 06 Nov 1994 08:49:37 GMT" (IMF-fixdate) for a time in seconds since the epoch.
std::string formatHTTPTime(std::time_t t);

// Parses the three HTTP date forms: IMF-fixdate, the obsolete RFC 850 form and asctime.
std::optional<std::time_t> parseHTTPTime(std::string_view text);

}  // namespace tc::http
