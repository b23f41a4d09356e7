#pragma once
#include <string>
#include <string_view>

#include "config/vhost.hpp"

namespace tc {

struct ParseResult {
  VHostPtr vhost;     // set on success
  std::string error;  // the open error ("open <path>: <reason>") on failure
  explicit operator bool() const { return vhost != nullptr; }
};

// Reads one site file into a new VHost. Opening is the only failure it reports.
ParseResult parseConfig(const std::string& path);

// Number reading of the site-file format: optional sign and decimal digits, else 0; clamps
// to the 64-bit range.
std::int64_t parseNumber(std::string_view text);

}  // namespace tc
