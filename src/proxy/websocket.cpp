// Placeholder until the WebSocket tunnel lands.
#include "proxy/websocket.hpp"

namespace tc {
awaitable<void> proxyWebSocket(http::ResponseWriter& w, RequestContext&, std::string_view) {
  co_await http::plainError(w, 500, "Not supported");
}
}  // namespace tc
