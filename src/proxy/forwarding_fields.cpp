#include "proxy/forwarding_fields.hpp"

#include <array>
#include <string_view>
#include <vector>

namespace tc {
namespace {

constexpr std::array<std::string_view, 9> kHopByHop = {
    "Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization",
    "Te",         "Trailer",          "Transfer-Encoding", "Upgrade"};

}  // namespace

void removeHopByHop(http::Headers& h) {
  std::vector<std::string> named;
  for (auto v : h.values("Connection")) {
    std::size_t pos = 0;
    while (pos <= v.size()) {
      std::size_t comma = v.find(',', pos);
      std::string_view tok = v.substr(pos, comma == std::string_view::npos ? v.npos : comma - pos);
      while (!tok.empty() && (tok.front() == ' ' || tok.front() == '\t')) tok.remove_prefix(1);
      while (!tok.empty() && (tok.back() == ' ' || tok.back() == '\t')) tok.remove_suffix(1);
      if (!tok.empty()) named.emplace_back(tok);
      if (comma == std::string_view::npos) break;
      pos = comma + 1;
    }
  }
  for (auto name : kHopByHop) h.remove(name);
  for (const auto& name : named) h.remove(name);
}

void setForwardingFields(http::Headers& h, const RequestContext& ctx) {
  h.set("X-Forwarded-Host", ctx.req.host);
  h.set("X-Forwarded-Proto", ctx.req.tls ? "https" : "http");
  h.set("X-Real-IP", ctx.clientAddr);
  // The client address once: the peer address is the client address here.
  h.set("X-Forwarded-For", ctx.clientAddr);
}

}  // namespace tc
