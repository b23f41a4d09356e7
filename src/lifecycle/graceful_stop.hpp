#pragma once
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstddef>
#include <vector>

#include "util/asio.hpp"
#include "http/loop_registry.hpp"

namespace tc {

// One event loop of the server and the registry of what it serves.
struct ServingLoop {
  asio::io_context* loop;
  http::LoopRegistry* registry;
};

// Open connections over all loops.
awaitable<std::size_t> openConnections(const std::vector<ServingLoop>& loops);

// Stops accepting on every loop and lets what is in flight finish for up to `drain`: idle
// keep-alive connections close at once, busy ones after their answer, HTTP/2 sessions get
// GOAWAY. What is still open then (WebSocket tunnels among it) is cut. Gives how many were cut.
awaitable<std::size_t> drainLoops(const std::vector<ServingLoop>& loops,
                                  std::chrono::milliseconds drain);

}  // namespace tc
