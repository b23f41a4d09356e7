#include "http/byte_ranges.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

#include "http/headers.hpp"

namespace tc::http {
namespace {

// Digits only: no sign, no blanks, no overflow.
std::optional<std::int64_t> number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

struct RangeItem {
  bool valid = false;
  bool satisfiable = false;
  ByteRange range;
};

// One "first-last", "first-" or "-suffix" against the size.
RangeItem parseRangeItem(std::string_view item, std::int64_t size) {
  RangeItem out;
  auto dash = item.find('-');
  if (dash == std::string_view::npos) return out;
  std::string_view first = trimOws(item.substr(0, dash));
  std::string_view last = trimOws(item.substr(dash + 1));
  if (first.empty()) {
    auto suffix = number(last);
    if (!suffix) return out;
    out.valid = true;
    if (*suffix == 0 || size == 0) return out;
    std::int64_t n = std::min(*suffix, size);
    out.satisfiable = true;
    out.range = {size - n, n};
    return out;
  }
  auto start = number(first);
  if (!start) return out;
  std::int64_t end = size - 1;
  if (!last.empty()) {
    auto e = number(last);
    if (!e || *e < *start) return out;
    end = std::min(*e, size - 1);
  }
  out.valid = true;
  if (*start >= size) return out;
  out.satisfiable = true;
  out.range = {*start, end - *start + 1};
  return out;
}

}  // namespace

std::string ByteRange::contentRange(std::int64_t size) const {
  return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" +
         std::to_string(size);
}

RangeSet parseRange(std::string_view value, std::int64_t size) {
  RangeSet whole;
  constexpr std::string_view kUnit = "bytes=";
  if (!value.starts_with(kUnit)) return whole;
  value.remove_prefix(kUnit.size());

  RangeSet set;
  bool any = false;
  std::int64_t total = 0;
  const bool refused = anyListElement(value, [&](std::string_view item) {
    const RangeItem s = parseRangeItem(item, size);
    if (!s.valid) return true;
    any = true;
    if (s.satisfiable) {
      total += s.range.length;
      if (total > size) return true;
      set.ranges.push_back(s.range);
    }
    return false;
  });
  if (refused || !any) return whole;
  set.kind = set.ranges.empty() ? RangeSet::Kind::Unsatisfiable : RangeSet::Kind::Ranges;
  return set;
}

}  // namespace tc::http
