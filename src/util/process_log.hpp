#pragma once
#include <string_view>

namespace tc {

// The process log on standard error: "YYYY/MM/DD HH:MM:SS message\n", written in one call so
// lines from different threads never interleave.
void logLine(std::string_view message);

// printf-style convenience over logLine.
[[gnu::format(printf, 1, 2)]] void logf(const char* fmt, ...);

}  // namespace tc
