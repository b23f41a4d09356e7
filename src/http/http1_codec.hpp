#pragma once
#include <memory>
#include <string>

#include "http/server_options.hpp"
#include "http/stream.hpp"

namespace tc::http {

// Serves HTTP/1.1 on an accepted (and, for TLS, handshaken) transport until the peer closes,
// a deadline passes, framing becomes unsure, or a handler takes the connection over.
template <class Transport>
awaitable<void> serveHttp1(std::shared_ptr<Transport> transport, std::string remoteAddr, bool tls,
                           const Handler& handler, const ServerOptions& opts);

}  // namespace tc::http
