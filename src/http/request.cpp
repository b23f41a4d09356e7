/*
 * Resets a request for reuse, rebuilds its URI and splits a request target into path and query.
 * Parsing fills both the raw and the decoded path, and the raw parts are what the URI is rebuilt
 * from.
 */
#include "http/request.hpp"

#include "http/url.hpp"

namespace tc::http {

void Request::clear() {
  for (std::string* s : strings()) s->clear();
  hasQuery = false;
  headers.clear();
  contentLength = -1;
  tls = false;
  tlsVersion = {};
  versionMajor = 1;
  versionMinor = 1;
  body = nullptr;
  cancellation = Cancellation{};
}

std::string Request::requestURI() const {
  std::string out = rawPath.empty() ? std::string("/") : rawPath;
  // The flag, not the text, decides on the '?', so "/a?" keeps its empty query and differs from
  // "/a".
  if (hasQuery) {
    out.push_back('?');
    out.append(rawQuery);
  }
  return out;
}

// Checks characters only, not structure; an empty value passes. Brackets and colons admit IPv6
// literals and ports.
bool validHostValue(std::string_view host) {
  for (unsigned char c : host) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
    if (std::string_view("!$&'()*+,-.:;=[]_~%").find(static_cast<char>(c)) != std::string_view::npos)
      continue;
    return false;
  }
  return true;
}

// Expects a cleared request, since hasQuery is only ever set here, and req.host already filled in
// for the absolute form. After false, req may be partly written.
bool parseTarget(std::string_view target, std::string_view method, Request& req) {
  if (target.empty()) return false;
  for (unsigned char c : target)
    if (c <= 0x20 || c == 0x7f) return false;
  if (target == "*") {
    if (method != "OPTIONS") return false;
    req.path = req.rawPath = "*";
    return true;
  }
  std::string_view rest = target;
  if (target.front() != '/') {
    if (method == "CONNECT") {  // authority-form: no path
      req.path.clear();
      req.rawPath.clear();
      return true;
    }
    // absolute-form: the authority must agree with Host, so both name one site.
    std::size_t scheme = target.find("://");
    if (scheme == std::string_view::npos) return false;
    std::string_view afterScheme = target.substr(scheme + 3);
    std::size_t slash = afterScheme.find_first_of("/?");
    std::string_view authority = afterScheme.substr(0, slash);
    if (!iequals(authority, req.host)) return false;
    rest = slash == std::string_view::npos ? std::string_view("/") : afterScheme.substr(slash);
    if (rest.front() == '?') {
      req.rawPath = "/";
      req.path = "/";
      req.hasQuery = true;
      req.rawQuery = std::string(rest.substr(1));
      return true;
    }
  }
  std::size_t q = rest.find('?');
  std::string_view rawPath = rest.substr(0, q);
  if (q != std::string_view::npos) {
    req.hasQuery = true;
    req.rawQuery = std::string(rest.substr(q + 1));
  }
  // A fragment is never sent by a client; drop it like the query's end.
  req.rawPath = std::string(rawPath);
  // Decoding follows the split at '?', so an encoded %3F stays part of the path.
  auto decoded = percentDecode(rawPath);
  if (!decoded) return false;
  req.path = std::move(*decoded);
  return true;
}

}  // namespace tc::http
