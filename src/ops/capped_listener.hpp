#pragma once
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>

#include "http/server_options.hpp"
#include "http/stream.hpp"

namespace tc {

// Serves plain HTTP/1.1 on the acceptor with at most maxConnections connections open at once.
// At the cap it stops accepting, so further clients wait in the kernel's listen backlog, and
// it resumes when a connection closes. Ends when the acceptor is closed.
awaitable<void> serveCapped(asio::ip::tcp::acceptor acceptor, http::Handler handler,
                            http::ServerOptions opts, std::size_t maxConnections);

}  // namespace tc
