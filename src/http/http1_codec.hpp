#pragma once
#include <memory>
#include <string>

#include "http/server_options.hpp"
#include "http/stream.hpp"

namespace tc::http {

// Serves HTTP/1.1 on an accepted (and, for TLS, handshaken) transport until the peer closes,
// a deadline passes, framing becomes unsure, or a handler takes the connection over. Returns
// at once: the connection runs on the transport's executor and keeps `hold` (what must outlive
// it: the handler's owner, a place under a connection cap, an open-connection count) until it
// ends.
template <class Transport>
void startHttp1(std::shared_ptr<Transport> transport, std::string remoteAddr, bool tls,
                const Handler& handler, const ServerOptions& opts, std::shared_ptr<void> hold);

}  // namespace tc::http
