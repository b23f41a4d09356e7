/*
 * Converts URL and address text into the forms needed for routing and dialling. Request paths are
 * percent-decoded, then resolved to remove dot segments, and can be escaped again for a URL.
 * Upstream addresses are parsed into parts, from which a dialling target with a default port and a
 * pool key is built. Bad input is reported through an empty optional or a false `ok`, not by an
 * exception of this code's own.
 */
#include "http/url.hpp"

#include "util/text.hpp"

#include <boost/url/parse.hpp>

namespace tc::http {

std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both digits must be there: "%4" is refused, while "%41" gives 4 * 16 + 1 = 65, "A". Decoding
    // is a single pass, so "%2541" becomes "%41" and no further.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hexValue(s[i + 1]);
    int lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

namespace {
bool isDotSegment(std::string_view seg) { return seg == "." || seg == ".."; }

// Already resolved: no empty segment but a final one, and no dot segment.
bool isResolved(std::string_view path) {
  std::size_t start = 1;
  // `<=` lets the empty segment after a trailing "/" be visited; it is the one empty segment
  // allowed.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(start, end - start);
    if (isDotSegment(seg) || (seg.empty() && end != path.size())) return false;
    start = end + 1;
  }
  return true;
}
}  // namespace

std::optional<std::string_view> resolvePath(std::string_view path, std::string& storage) {
  // Text without a leading "/", such as "*", is passed through untouched. Otherwise the result may
  // view `storage`, which must then outlive it.
  if (path.empty() || path.front() != '/' || isResolved(path)) return path;
  storage.clear();
  storage.reserve(path.size());
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(start, end - start);
    const bool last = end == path.size();
    if (seg == "..") {
      if (storage.empty()) return std::nullopt;
      // storage is empty or starts with "/", so rfind finds a slash here. "/a/b/../c" goes from
      // "/a/b" back to "/a" and ends as "/a/c"; "/a/b/.." ends as "/a/".
      storage.resize(storage.rfind('/'));
    } else if (!seg.empty() && seg != ".") {
      storage.push_back('/');
      storage.append(seg);
      if (last) return std::string_view(storage);
    }
    start = end + 1;
  }
  // The last segment was empty or a dot segment: the path names a directory.
  storage.push_back('/');
  return std::string_view(storage);
}

std::string escapePath(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // unsigned, because a negative char would give a negative index into `hex`. "%" is not among the
  // kept characters, so the input must be decoded already: an existing "%20" would become "%2520".
  for (unsigned char c : s) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-._~/!$&'()*+,;=:@").find(static_cast<char>(c)) !=
                    std::string_view::npos;
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::optional<UpstreamAddress> parseUpstream(std::string_view text) {
  auto u = boost::urls::parse_uri(text);
  if (!u) return std::nullopt;
  UpstreamAddress a;
  a.scheme = asciiLowered(u->scheme());
  // Without an authority the host stays empty, and upstreamTarget refuses it. "localhost:8080"
  // also ends there, since it parses as scheme "localhost".
  if (u->has_authority()) {
    a.authority = std::string(u->encoded_host_and_port());
    a.host = std::string(u->encoded_host_address());
    a.port = std::string(u->port());
  }
  return a;
}

std::optional<UpstreamTarget> upstreamTarget(std::string_view address) {
  auto parsed = parseUpstream(address);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") || parsed->host.empty())
    return std::nullopt;
  UpstreamTarget t;
  t.port = parsed->port.empty() ? (parsed->scheme == "https" ? "443" : "80") : parsed->port;
  t.key = parsed->scheme + "://" + parsed->host + ":" + t.port;
  t.scheme = std::move(parsed->scheme);
  t.host = std::move(parsed->host);
  return t;
}

namespace {

// No ':', '[' or ']' in s. One pass: find_first_of would search the set once per byte.
bool noHostDelimiters(std::string_view s) {
  for (const char c : s)
    if (c == ':' || c == '[' || c == ']') return false;
  return true;
}

}  // namespace

HostPort splitHostPort(std::string_view hp) {
  HostPort r;
  if (!hp.empty() && hp.front() == '[') {
    std::size_t close = hp.find(']');
    if (close == std::string_view::npos) return r;
    if (close + 1 == hp.size()) return r;  // "[::1]" alone has no port
    if (hp[close + 1] != ':') return r;
    r.host = hp.substr(1, close - 1);
    r.port = hp.substr(close + 2);
    // For "[::1]:80" the host is "::1" and the port "80". The port is not checked to be a number.
    r.ok = noHostDelimiters(r.port);
    return r;
  }
  // Splitting at the last colon makes a bare "::1" give host ":", which the check below refuses.
  // host and port are filled in even then, so callers must look at ok first.
  std::size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return r;
  r.host = hp.substr(0, colon);
  r.port = hp.substr(colon + 1);
  // More than one colon without brackets is no host:port pair.
  r.ok = noHostDelimiters(r.host);
  return r;
}

}  // namespace tc::http
