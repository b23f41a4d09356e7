#pragma once
#include "http/headers.hpp"
#include "proxy/request_context.hpp"

namespace tc {

// Removes the hop-by-hop fields and every field the Connection field names.
void removeHopByHop(http::Headers& h);

// The fields that tell the upstream who asked, for which host and over what. Set after
// removeHopByHop, so a client cannot name them away in its Connection field.
void setForwardingFields(http::Headers& h, const RequestContext& ctx);

}  // namespace tc
