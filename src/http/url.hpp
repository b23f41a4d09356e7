#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace tc::http {

// Decodes %XX escapes; nullopt on a malformed escape.
std::optional<std::string> percentDecode(std::string_view s);

// The path an origin server resolves from a decoded URL path: "." and ".." segments removed
// (RFC 3986 remove_dot_segments) and runs of "/" merged, so routing sees what the upstream will.
// The result views path itself when it is already in that form, else storage; nullopt when the
// ".." segments climb above "/".
std::optional<std::string_view> resolvePath(std::string_view path, std::string& storage);

// Escapes a path for use in a URL (keeps unreserved characters, "/" and sub-delims).
std::string escapePath(std::string_view s);

// Host and port of an upstream address text like "http://127.0.0.1:8080/x".
struct UpstreamAddress {
  std::string scheme;     // lower case
  std::string host;       // without brackets
  std::string port;       // empty when the text gives none
  std::string authority;  // host and port as written after "//"
};
std::optional<UpstreamAddress> parseUpstream(std::string_view text);

// Where proxied requests to an upstream go, worked out once when its site file is loaded.
struct UpstreamTarget {
  std::string scheme;  // "http" or "https"
  std::string host;    // without brackets
  std::string port;
  std::string key;     // the connection pool's key: scheme://host:port
  bool tls() const { return scheme == "https"; }
};
// None for an address the forwarder cannot dial (another scheme, no host).
std::optional<UpstreamTarget> upstreamTarget(std::string_view address);

// Splits "host:port" / "[v6]:port" / "host" into host and port; the host part of a Host value.
// ok is false when the text does not split into host and port.
struct HostPort {
  std::string_view host;
  std::string_view port;
  bool ok = false;
};
HostPort splitHostPort(std::string_view hostport);

}  // namespace tc::http
