#pragma once
// A TCP connection by name within a time limit.
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <string>

#include "http/async.hpp"

namespace tc::http {

// Resolves host and connects to port, trying each address, within limit; ec is set on
// failure or time-out. A name lookup runs on the resolver's own thread and cannot be
// interrupted, so one that outlasts the limit is left behind rather than waited for.
awaitable<asio::ip::tcp::socket> dialWithin(std::string host, std::string port,
                                            std::chrono::steady_clock::duration limit,
                                            error_code& ec);

}  // namespace tc::http
