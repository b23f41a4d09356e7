#pragma once
#include <string_view>

#include "http/response_writer.hpp"
#include "proxy/request_context.hpp"

namespace tc {

// Tunnels a WebSocket upgrade to the upstream byte for byte. Gives the status the client got:
// 101 for a tunnel that ran, else the refusal or error sent.
awaitable<int> proxyWebSocket(http::ResponseWriter& w, RequestContext& ctx,
                              std::string_view upstream);

}  // namespace tc
