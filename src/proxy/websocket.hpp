#pragma once
#include <string_view>

#include "http/response_writer.hpp"
#include "proxy/request_context.hpp"

namespace tc {

// Tunnels a WebSocket upgrade to the upstream byte for byte.
awaitable<void> proxyWebSocket(http::ResponseWriter& w, RequestContext& ctx,
                               std::string_view upstream);

}  // namespace tc
