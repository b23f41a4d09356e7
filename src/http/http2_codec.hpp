#pragma once
#include <memory>
#include <string>

#include "http/server_options.hpp"
#include "http/stream.hpp"
#include "tls/server_stream.hpp"

namespace tc::http {

using TlsStream = tls::ServerStream;

// Serves HTTP/2 (after ALPN "h2") on a handshaken TLS stream until the peer goes away.
// Returns at once: the session runs on the stream's executor and keeps `hold` (what must
// outlive it: the handler's owner, an open-connection count) until it ends.
void startHttp2(std::shared_ptr<TlsStream> stream, std::string remoteAddr, const Handler& handler,
                const ServerOptions& opts, std::shared_ptr<void> hold);

}  // namespace tc::http
