#include "proxy/forwarding_fields.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace tc {
namespace {

constexpr std::array<std::string_view, 9> kHopByHop = {
    "Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization",
    "Te",         "Trailer",          "Transfer-Encoding", "Upgrade"};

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
  return among(name, kHopByHop) || among(name, named);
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
    head.append(name).append(": ").append(value).append("\r\n");
}

}  // namespace tc
