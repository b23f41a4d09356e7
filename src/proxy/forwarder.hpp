#pragma once
#include "proxy/access_log.hpp"
#include "proxy/request_context.hpp"

namespace tc {

// Relays the request to one of the location's upstreams and the answer back through the
// recorder; writes the access-log line unless the answer broke off mid-body.
awaitable<void> forwardUpstream(rw& recorder, RequestContext& ctx);

}  // namespace tc
