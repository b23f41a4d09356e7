#pragma once
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <string>

#include "http/server.hpp"

namespace tc::http {

// Serves HTTP/1.1 on an accepted (and, for TLS, handshaken) stream until the peer closes,
// a deadline passes, framing becomes unsure, or a handler takes the connection over.
template <class Stream>
awaitable<void> serveHttp1(std::shared_ptr<Stream> stream, std::string remoteAddr, bool tls,
                           const Handler& handler, const ServerOptions& opts);

}  // namespace tc::http
