#include "proxy/forwarding_fields.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace tc {
namespace {

// The fields that end at this hop, picked by length first: most names asked about are none.
bool hopByHopName(std::string_view n) {
  using http::iequals;
  switch (n.size()) {
    case 2: return iequals(n, "Te");
    case 7: return iequals(n, "Trailer") || iequals(n, "Upgrade");
    case 10: return iequals(n, "Connection") || iequals(n, "Keep-Alive");
    case 16: return iequals(n, "Proxy-Connection");
    case 17: return iequals(n, "Transfer-Encoding");
    case 18: return iequals(n, "Proxy-Authenticate");
    case 19: return iequals(n, "Proxy-Authorization");
    default: return false;
  }
}

// In canonical form, as they go out.
constexpr std::array<std::string_view, 4> kForwarding = {"X-Forwarded-Host", "X-Forwarded-Proto",
                                                         "X-Real-Ip", "X-Forwarded-For"};

bool among(std::string_view name, auto const& list) {
  return std::any_of(list.begin(), list.end(), [&](std::string_view n) { return http::iequals(n, name); });
}

// The forwarding fields in kForwarding's order. The client address is given once: the peer
// address is the client address here.
std::array<std::pair<std::string_view, std::string_view>, 4> forwardingValues(const RequestContext& ctx) {
  return {{{kForwarding[0], ctx.req.host},
           {kForwarding[1], ctx.req.tls ? "https" : "http"},
           {kForwarding[2], ctx.clientAddr},
           {kForwarding[3], ctx.clientAddr}}};
}

}  // namespace

void addConnectionNames(std::string_view v, ConnectionNames& names) {
  http::anyListElement(v, [&](std::string_view name) {
    names.push_back(name);
    return false;
  });
}

ConnectionNames connectionNames(const http::Headers& h) {
  ConnectionNames named;
  for (const auto& [k, v] : h)
    if (http::iequals(k, "Connection")) addConnectionNames(v, named);
  return named;
}

bool hopByHop(std::string_view name, const ConnectionNames& named) {
  return hopByHopName(name) || (!named.empty() && among(name, named));
}

void removeHopByHop(http::Headers& h) {
  // The names point into h's values: removal goes to a copy of the list first.
  http::Headers kept;
  const ConnectionNames named = connectionNames(h);
  for (const auto& [k, v] : h)
    if (!hopByHop(k, named)) kept.addRaw(k, v);
  h = std::move(kept);
}

bool forwardingField(std::string_view name) { return among(name, kForwarding); }

void setForwardingFields(http::Headers& h, const RequestContext& ctx) {
  for (const auto& [name, value] : forwardingValues(ctx)) h.set(name, value);
}

void appendForwardingFields(std::string& head, const RequestContext& ctx) {
  for (const auto& [name, value] : forwardingValues(ctx))
    http::appendFieldLine(head, name, value);
}

}  // namespace tc
