#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tc {

// What the TLS listener learns from the ClientHello before the handshake starts.
struct ClientHelloInfo {
  std::string serverName;         // SNI, lower case; empty when absent
  std::vector<std::string> alpn;  // protocols offered, in client order
  bool offers(std::string_view proto) const;
};

enum class HelloStatus { incomplete, invalid, ok };

// Reads server name and ALPN offers out of the first bytes a TLS client sends, so the
// certificate can be chosen (and obtained) before the handshake starts.
HelloStatus parseClientHello(std::span<const std::uint8_t> bytes, ClientHelloInfo& out);

}  // namespace tc
