#include "cluster/redis_url.hpp"

#include <boost/url/parse.hpp>

#include <charconv>

namespace tc::cluster {

std::string RedisEndpoint::address() const {
  // A colon in the host means IPv6: "::1" becomes "[::1]:6379", since without brackets the port
  // would read as part of the address.
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return h + ":" + std::to_string(port);
}

std::optional<RedisEndpoint> parseRedisUrl(std::string_view url, std::string& error) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) {
    error = "not a URL";
    return std::nullopt;
  }
  const auto& u = *parsed;
  RedisEndpoint ep;
  if (u.scheme() == "rediss") {
    ep.tls = true;
  } else if (u.scheme() != "redis") {
    error = "the scheme must be redis:// or rediss://";
    return std::nullopt;
  }
  ep.host = u.encoded_host_address().decode();
  if (u.host_type() == boost::urls::host_type::ipv6) ep.host = u.host_ipv6_address().to_string();
  if (ep.host.empty()) {
    error = "no host";
    return std::nullopt;
  }
  if (u.has_port()) {
    // port_number() is also 0 when the port is empty or does not fit 16 bits, so ":70000" is
    // refused here too.
    if (u.port_number() == 0) {
      error = "invalid port";
      return std::nullopt;
    }
    ep.port = u.port_number();
  }
  if (u.has_userinfo()) {
    ep.user = u.user();
    ep.password = u.password();
  }
  std::string_view path = u.encoded_path();
  if (!path.empty() && path != "/") {
    path.remove_prefix(1);
    auto [end, ec] = std::from_chars(path.data(), path.data() + path.size(), ep.db);
    // Both tests are needed: "/x" and an overflowing number set ec, while "/2x" parses 2 and is
    // caught only because end stops before the "x".
    if (ec != std::errc() || end != path.data() + path.size()) {
      error = "the path must be a database number";
      return std::nullopt;
    }
  }
  if (u.has_query() || u.has_fragment()) {
    error = "no query or fragment allowed";
    return std::nullopt;
  }
  return ep;
}

}  // namespace tc::cluster
