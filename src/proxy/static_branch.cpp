// Placeholder until the static file branch lands.
#include "proxy/static_branch.hpp"

#include "proxy/error_pages.hpp"

namespace tc {
awaitable<void> serveStatic(rw&, http::ResponseWriter& w, RequestContext& ctx) {
  co_await sendError(w, ctx.site.get(), 404, "Not found", "File not found.", ctx.hostKey);
}
}  // namespace tc
