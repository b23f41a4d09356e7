#include "http/conditional.hpp"

#include "http/http_time.hpp"

namespace tc::http {
namespace {

struct EntityTag {
  bool weak = false;
  std::string_view opaque;  // with its quotes
};

// Parses one entity tag at the front of s and advances past it.
bool takeEntityTag(std::string_view& s, EntityTag& out) {
  out.weak = s.starts_with("W/");
  if (out.weak) s.remove_prefix(2);
  if (s.empty() || s.front() != '"') return false;
  auto close = s.find('"', 1);
  if (close == std::string_view::npos) return false;
  out.opaque = s.substr(0, close + 1);
  s.remove_prefix(close + 1);
  return true;
}

bool parseSingle(std::string_view s, EntityTag& out) {
  return takeEntityTag(s, out) && s.empty();
}

// Whether any member of the list fields (or "*") matches the answer's tag. Strong comparison
// needs both tags strong; weak comparison looks at the opaque part only.
bool listMatches(const Headers& request, std::string_view field, std::string_view etag,
                 bool strong) {
  EntityTag current;
  bool haveCurrent = !etag.empty() && parseSingle(etag, current);
  for (std::string_view v : request.values(field)) {
    while (!v.empty()) {
      char c = v.front();
      if (c == ' ' || c == '\t' || c == ',') {
        v.remove_prefix(1);
        continue;
      }
      if (c == '*') return true;
      EntityTag tag;
      if (!takeEntityTag(v, tag)) break;
      if (!haveCurrent) continue;
      if (strong && (tag.weak || current.weak)) continue;
      if (tag.opaque == current.opaque) return true;
    }
  }
  return false;
}

bool isGetOrHead(std::string_view method) { return method == "GET" || method == "HEAD"; }

}  // namespace

Precondition evaluatePreconditions(const Headers& request, std::string_view method,
                                   std::string_view etag, std::time_t modTime) {
  if (request.has("If-Match")) {
    if (!listMatches(request, "If-Match", etag, true)) return Precondition::Failed;
  } else if (const std::string* ius = request.find("If-Unmodified-Since"); ius && modTime > 0) {
    if (auto t = parseHTTPTime(*ius); t && modTime > *t) return Precondition::Failed;
  }
  if (request.has("If-None-Match")) {
    if (listMatches(request, "If-None-Match", etag, false))
      return isGetOrHead(method) ? Precondition::NotModified : Precondition::Failed;
  } else if (const std::string* ims = request.find("If-Modified-Since");
             ims && modTime > 0 && isGetOrHead(method)) {
    if (auto t = parseHTTPTime(*ims); t && modTime <= *t) return Precondition::NotModified;
  }
  return Precondition::Proceed;
}

bool ifRangeAllows(const Headers& request, std::string_view etag, std::time_t modTime) {
  const std::string* v = request.find("If-Range");
  if (!v) return true;
  std::string_view value = *v;
  if (value.starts_with('"') || value.starts_with("W/")) {
    EntityTag asked, current;
    return parseSingle(value, asked) && !asked.weak && parseSingle(etag, current) &&
           !current.weak && asked.opaque == current.opaque;
  }
  auto t = parseHTTPTime(value);
  return t && modTime > 0 && *t == modTime;
}

}  // namespace tc::http
