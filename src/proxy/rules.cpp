#include "proxy/rules.hpp"

#include <string>
#include <vector>

#include "proxy/error_pages.hpp"
#include "util/paths.hpp"

namespace tc {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Length of a leading "scheme:" (without the colon), 0 when there is none.
std::size_t schemeLength(std::string_view s) {
  if (s.empty() || !isAlpha(s[0])) return 0;
  for (std::size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == ':') return i;
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

// A lenient reading of a URI reference: control characters, broken escapes and a colon in a
// leading relative segment (which no parser reads as a path) make it unusable.
bool parsesAsReference(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return false;
    if (c == '%' && (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2]))) return false;
  }
  if (schemeLength(s) == 0) {
    std::string_view firstSegment = s.substr(0, s.find_first_of("/?#"));
    if (firstSegment.find(':') != std::string_view::npos) return false;
  }
  return true;
}

// True for a target that names its own scheme or host: it is used as written.
bool isAbsoluteOrNetworkPath(std::string_view s) {
  if (schemeLength(s) > 0) return true;
  // "//host..." names a host; "//" or "///..." has an empty authority and is a path.
  return s.starts_with("//") && s.size() > 2 && s[2] != '/';
}

// The target made absolute-path when it is a relative reference, otherwise unchanged.
std::string resolveTarget(std::string_view requestPath, std::string_view target) {
  if (!parsesAsReference(target) || isAbsoluteOrNetworkPath(target)) return std::string(target);
  std::string url;
  if (!target.starts_with('/')) {
    std::string_view base = requestPath.empty() ? std::string_view("/") : requestPath;
    url = base.substr(0, base.rfind('/') + 1);
  }
  url += target;

  std::string query;
  if (std::size_t q = url.find('?'); q != std::string::npos) {
    query = url.substr(q);
    url.resize(q);
  }
  const bool trailingSlash = url.ends_with('/');
  if (!url.starts_with('/')) url.insert(0, 1, '/');
  url = cleanPath(url);  // never above the root
  if (trailingSlash && !url.ends_with('/')) url += '/';
  return url + query;
}

std::string escapeNonASCII(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out += ch;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xf];
    }
  }
  return out;
}

}  // namespace

bool checkIPRules(std::string_view clientAddr, const std::vector<IPRule>& rules) {
  if (rules.empty()) return true;
  for (const IPRule& rule : rules) {
    std::string_view ip = rule.IP;
    if (ip == "all" || ip == clientAddr) return rule.Allow;
    // Every rule is a prefix rule; one trailing "*" is only decoration.
    if (ip.ends_with('*')) ip.remove_suffix(1);
    if (clientAddr.starts_with(ip)) return rule.Allow;
  }
  // Unmatched clients get the opposite of the first rule: an allow list refuses them, a deny
  // list admits them.
  return !rules.front().Allow;
}

const RedirectRule* matchRedirect(const std::vector<RedirectRule>& rules, std::string_view path) {
  for (const RedirectRule& rule : rules)
    if (path.starts_with(rule.From)) return &rule;
  return nullptr;
}

std::string redirectLocation(std::string_view requestPath, std::string_view target) {
  return escapeNonASCII(resolveTarget(requestPath, target));
}

awaitable<void> sendRedirect(http::ResponseWriter& w, const http::Request& req,
                             std::string_view target, std::int64_t status) {
  // A rule with an unusable code (a non-numeric one reads as 0) redirects permanently.
  const int code = (status < 100 || status > 999) ? 301 : static_cast<int>(status);
  // Resolve against the path in the client's own escaping, so a decoded "?" or space in the
  // path cannot leak into the target.
  const std::string_view base = req.rawPath.empty() ? std::string_view(req.path) : req.rawPath;
  const std::string url = resolveTarget(base, target);

  http::Headers& h = w.header();
  const bool hadContentType = h.has("Content-Type");
  h.set("Location", escapeNonASCII(url));
  const bool get = req.method == "GET";
  if (!hadContentType && (get || req.method == "HEAD"))
    h.set("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(code);
  if (hadContentType || !get) co_return;

  std::string body = "<a href=\"";
  body += htmlEscape(url);
  body += "\">";
  body += http::reasonPhrase(code);
  body += "</a>.\n\n";
  co_await w.write(body);
}

}  // namespace tc
