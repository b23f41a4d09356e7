#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "config/vhost.hpp"

namespace tc {

// A line left out because what it would put on the wire is invalid.
struct SkippedLine {
  std::size_t number = 0;   // 1-based line number in the file
  std::string text;         // the line, trimmed
  std::string_view reason;  // e.g. "invalid header name"
};

struct ParseResult {
  VHostPtr vhost;                    // set on success
  std::string error;                 // the open error ("open <path>: <reason>") on failure
  std::vector<SkippedLine> skipped;  // in file order; other unrecognised lines are not listed
  explicit operator bool() const { return vhost != nullptr; }
};

// Reads one site file into a new VHost. Opening is the only failure it reports; an "add_header"
// line whose name is no token or whose value holds a CR, LF or NUL is skipped and listed.
ParseResult parseConfig(const std::string& path);

// Number reading of the site-file format: optional sign and decimal digits, else 0; clamps
// to the 64-bit range.
std::int64_t parseNumber(std::string_view text);

}  // namespace tc
