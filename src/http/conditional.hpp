#pragma once
#include <ctime>
#include <string_view>

#include "http/headers.hpp"

namespace tc::http {

// What the request's preconditions say about answering with the selected representation.
enum class Precondition {
  Proceed,      // answer normally
  NotModified,  // 304
  Failed,       // 412
};

// The precondition fields in the order of RFC 9110 (If-Match, else If-Unmodified-Since; then
// If-None-Match, else If-Modified-Since). etag is the entity tag the answer already carries
// (empty when none); modTime 0 means the modification time is unknown.
Precondition evaluatePreconditions(const Headers& request, std::string_view method,
                                   std::string_view etag, std::time_t modTime);

// Whether a Range field applies: true without "If-Range", else true when its entity tag
// matches etag strongly or its date equals modTime exactly.
bool ifRangeAllows(const Headers& request, std::string_view etag, std::time_t modTime);

}  // namespace tc::http
