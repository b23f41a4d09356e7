#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace tc::cluster {

// Where the cluster's Redis is: "redis://[[user]:password@]host[:port][/db]", "rediss://" for
// TLS. The password never leaves this struct in a log line: address() is what is shown.
struct RedisEndpoint {
  bool tls = false;
  std::string host;
  unsigned short port = 6379;
  std::string user;      // empty: the default user
  std::string password;  // empty: no AUTH
  unsigned db = 0;

  // "host:port", IPv6 hosts in brackets.
  std::string address() const;
};

// Nullopt and the reason when the URL is not one of the forms above.
std::optional<RedisEndpoint> parseRedisUrl(std::string_view url, std::string& error);

}  // namespace tc::cluster
