#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tc::http {

struct ByteRange {
  std::int64_t start = 0;
  std::int64_t length = 0;

  // "bytes a-b/size", the Content-Range value of this range.
  std::string contentRange(std::int64_t size) const;
};

struct RangeSet {
  enum class Kind {
    Whole,          // no usable Range field: answer with the whole representation
    Ranges,         // one or more satisfiable ranges, clipped to the size
    Unsatisfiable,  // well-formed, but no range overlaps the representation
  };
  Kind kind = Kind::Whole;
  std::vector<ByteRange> ranges;
};

// Reads a "Range" field value against a representation of `size` bytes. A value that is not
// a well-formed "bytes=" set is ignored (the whole representation), as RFC 9110 allows; so is
// a set whose ranges add up to more than the representation, which only serves to amplify.
RangeSet parseRange(std::string_view value, std::int64_t size);

}  // namespace tc::http
