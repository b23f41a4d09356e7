#pragma once
#include <boost/container/small_vector.hpp>

#include <string_view>

#include "http/headers.hpp"
#include "proxy/request_context.hpp"

namespace tc {

// The field names a message's Connection fields list: hop-by-hop for this hop only.
using ConnectionNames = boost::container::small_vector<std::string_view, 8>;
// Adds the names one Connection field value lists.
void addConnectionNames(std::string_view connectionValue, ConnectionNames& names);
// The names all Connection fields of a field set list; they point into its values.
ConnectionNames connectionNames(const http::Headers& h);
// A field that ends at this hop: one of the fixed hop-by-hop fields or one the message's
// Connection fields name.
bool hopByHop(std::string_view name, const ConnectionNames& named);

// Removes the hop-by-hop fields and every field the Connection field names.
void removeHopByHop(http::Headers& h);

// A field the proxy sets itself; what a client sends under these names is never passed on.
bool forwardingField(std::string_view name);

// The fields that tell the upstream who asked, for which host and over what. Set after
// removeHopByHop, so a client cannot name them away in its Connection field.
void setForwardingFields(http::Headers& h, const RequestContext& ctx);
// The same fields appended to a serialised head as "Name: value\r\n" lines.
void appendForwardingFields(std::string& head, const RequestContext& ctx);

}  // namespace tc
