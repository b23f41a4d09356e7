#pragma once
#include "http/response_writer.hpp"
#include "proxy/access_log.hpp"
#include "proxy/request_context.hpp"

namespace tc {

// Maps the path onto the location's StaticDir with the index-file fall-back and serves it.
awaitable<void> serveStatic(rw& recorder, http::ResponseWriter& w, RequestContext& ctx);

}  // namespace tc
