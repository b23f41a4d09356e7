#pragma once
#include <cstdint>
#include <span>

#include "tls/cert_manager.hpp"

namespace tc {

enum class HelloStatus { incomplete, invalid, ok };

// Reads server name and ALPN offers out of the first bytes a TLS client sends, so the
// certificate can be chosen (and obtained) before the handshake starts.
HelloStatus parseClientHello(std::span<const std::uint8_t> bytes, ClientHelloInfo& out);

}  // namespace tc
