// Host, URL and header helpers plus the ClientHello reader: small functions on hostile bytes,
// checked for the properties callers rely on.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "http/headers.hpp"
#include "http/request.hpp"
#include "http/url.hpp"
#include "tls/client_hello.hpp"

namespace {
using namespace tc;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

bool within(std::string_view part, std::string_view whole) {
  return part.empty() || (part.data() >= whole.data() &&
                          part.data() + part.size() <= whole.data() + whole.size());
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  auto hp = http::splitHostPort(in);
  check(within(hp.host, in) && within(hp.port, in));

  // Escaping then decoding gives back the bytes; decoding never grows the text.
  std::string escaped = http::escapePath(in);
  auto back = http::percentDecode(escaped);
  check(back && *back == in);
  if (auto d = http::percentDecode(in)) check(d->size() <= in.size());

  // Canonical header keys are stable and keep their length.
  std::string key = http::canonicalHeaderKey(in);
  check(key.size() == in.size() && http::canonicalHeaderKey(key) == key);
  check(http::iequals(key, in));

  for (std::string_view method : {"GET", "OPTIONS", "CONNECT"}) {
    http::Request req;
    req.host = "fuzz.test";
    if (http::parseTarget(in, method, req)) {
      // An accepted target names this host's path; the escaped form decodes to the path.
      if (req.rawPath != "*" && !req.rawPath.empty()) {
        auto decoded = http::percentDecode(req.rawPath);
        check(decoded && *decoded == req.path);
      }
      (void)req.requestURI();
    }
  }
  // A resolved path is rooted, has no empty or dot segment but a final empty one, keeps no
  // byte the input lacked, and resolves to itself.
  std::string storage;
  if (auto resolved = http::resolvePath(in, storage); resolved && in.starts_with('/')) {
    check(resolved->starts_with('/') && resolved->size() <= in.size());
    check(resolved->find("//") == std::string_view::npos);
    check(resolved->find("/./") == std::string_view::npos && !resolved->ends_with("/."));
    check(resolved->find("/../") == std::string_view::npos && !resolved->ends_with("/.."));
    std::string again;
    auto twice = http::resolvePath(*resolved, again);
    check(twice && *twice == *resolved);
  }
  (void)http::validHostValue(in);
  (void)http::parseUpstream(in);

  http::Headers h;
  h.add("Connection", in);
  (void)h.hasToken("Connection", "close");

  ClientHelloInfo hello;
  auto st = parseClientHello(
      std::span(reinterpret_cast<const std::uint8_t*>(data), size), hello);
  if (st == HelloStatus::ok) {
    check(hello.serverName.size() <= size);
    for (const auto& p : hello.alpn) check(!p.empty() && p.size() <= size);
  }
  return 0;
}
