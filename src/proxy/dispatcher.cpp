#include <algorithm>
#include <optional>
#include <random>

#include "http/url.hpp"
#include "util/metrics.hpp"
#include "util/loop_service.hpp"
#include "proxy/access_log.hpp"
#include "proxy/cache.hpp"
#include "proxy/compressing_writer.hpp"
#include "proxy/error_pages.hpp"
#include "proxy/forwarder.hpp"
#include "proxy/loop_sites.hpp"
#include "proxy/proxy_server.hpp"
#include "proxy/rate_limiter.hpp"
#include "proxy/request_context.hpp"
#include "proxy/rules.hpp"
#include "proxy/static_branch.hpp"
#include "proxy/websocket.hpp"
#include "tls/cert_manager.hpp"
#include "util/text.hpp"

namespace tc {
namespace {

constexpr std::string_view kChallengePrefix = "/.well-known/acme-challenge/";

// Longest Path that prefixes the URL path; the earlier of equally long ones.
const Location* matchLocation(const VHost& site, std::string_view path) {
  const Location* best = nullptr;
  std::size_t bestLen = 0;
  for (const auto& loc : site.Locations) {
    if (loc.Path.size() > bestLen && path.starts_with(loc.Path)) {
      best = &loc;
      bestLen = loc.Path.size();
    }
  }
  return best;
}

}  // namespace

std::string makeHostKey(std::string_view host) {
  auto hp = http::splitHostPort(host);
  if (hp.ok) return asciiLowered(hp.host);
  return asciiLowered(host);
}

std::string makeClientAddr(std::string_view remoteAddr) {
  auto hp = http::splitHostPort(remoteAddr);
  return hp.ok ? std::string(hp.host) : std::string();
}

namespace {

std::minstd_rand& upstreamRandom() {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return rng;
}

// Uniform among the upstreams that are not `skip` and not marked down, in one pass (each
// candidate replaces the choice with probability 1/seen); none when there is no candidate.
std::optional<std::size_t> drawUp(const std::vector<std::string>& upstreams,
                                  const UpstreamState& state, std::optional<std::size_t> skip) {
  const auto now = UpstreamState::Clock::now();
  std::optional<std::size_t> chosen;
  std::size_t seen = 0;
  for (std::size_t i = 0; i < upstreams.size(); ++i) {
    if (i == skip || state.isDown(upstreams[i], now)) continue;
    if (std::uniform_int_distribution<std::size_t>(0, seen++)(upstreamRandom()) == 0) chosen = i;
  }
  return chosen;
}

}  // namespace

std::size_t pickUpstream(const std::vector<std::string>& upstreams, const UpstreamState& state) {
  if (upstreams.size() == 1) return 0;
  if (state.anyDown(UpstreamState::Clock::now())) {
    if (auto up = drawUp(upstreams, state, std::nullopt)) return *up;
  }
  return std::uniform_int_distribution<std::size_t>(0, upstreams.size() - 1)(upstreamRandom());
}

std::optional<std::size_t> pickOtherUpstream(const std::vector<std::string>& upstreams,
                                             const UpstreamState& state, std::size_t failed) {
  return drawUp(upstreams, state, failed);
}

namespace {

// Counts a request for its site once it has been answered: through the recorder of the branch
// that answered, or the dispatcher's own.
struct AnswerTally {
  std::uint32_t site = metrics::kUnknownSite;
  const rw* answer = nullptr;  // null: not a site's request (a certificate challenge)
  void count() {
    if (answer) metrics::countAnswer(site, answer->status, static_cast<std::uint64_t>(answer->size));
    answer = nullptr;
  }
  ~AnswerTally() { count(); }
};

// Counts through a recorder that dies before the tally does, while it still lives.
struct CountBefore {
  AnswerTally& tally;
  ~CountBefore() { tally.count(); }
};

// The same request's URL over HTTPS.
std::string httpsTarget(const http::Request& req) {
  std::string target;
  target.reserve(8 + req.host.size() + req.target.size());
  target.append("https://").append(req.host).append(req.target);
  return target;
}

std::string_view protocolName(const http::Request& req) {
  if (req.versionMajor == 3) return "HTTP/3";
  if (req.versionMajor == 2) return "HTTP/2";
  return req.versionMinor == 0 ? "HTTP/1.0" : "HTTP/1.1";
}

}  // namespace

void logAnswer(const RequestContext& ctx, int status, std::int64_t bytes) {
  AccessRecord r;
  r.host = ctx.hostKey;
  r.method = ctx.req.method;
  r.path = ctx.req.path;
  r.clientAddr = ctx.clientAddr;
  r.status = status;
  r.bytes = bytes;
  r.duration = std::chrono::steady_clock::now() - ctx.start;
  r.bytesIn = ctx.bytesIn;
  r.upstream = ctx.upstream;
  r.upstreamTime = ctx.upstreamTime;
  r.protocol = protocolName(ctx.req);
  r.tlsVersion = ctx.req.tlsVersion;
  r.userAgent = ctx.req.headers.get("User-Agent");
  r.referer = ctx.req.headers.get("Referer");
  ctx.server.logReq(r, ctx.logBatch);
}

namespace {

// Counts the request in its client's window for the location; over the limit, answers 429
// and says no.
awaitable<bool> withinRateLimit(ProxyServer& server, rw& own, const VHost& site,
                                const Location& loc, const std::string& hostKey,
                                const std::string& clientAddr) {
  std::string key;
  key.reserve(hostKey.size() + clientAddr.size() + loc.Path.size() + 2);
  key.append(hostKey).append(":").append(clientAddr).append(":").append(loc.Path);
  bool allowed;  // not a conditional expression: g++ 12 mishandles co_await in one
  if (server.sharedLimiter) {
    allowed = co_await server.sharedLimiter->allow(std::move(key), loc.RateLimit);
  } else {
    allowed = server.rateLimiter->Allow(key, loc.RateLimit);
  }
  if (!allowed) {
    metrics::countRefusal(metrics::Refusal::rateLimit);
    own.header().set("Retry-After", "60");
    co_await sendError(own, &site, 429, "Too Many Requests", "You are sending too many requests.",
                       hostKey);
  }
  co_return allowed;
}

// The request once its location is known. Its own coroutine: one frame holding every local of
// the dispatcher would pass the size Asio recycles.
awaitable<void> serveLocation(ProxyServer& server, http::ResponseWriter& w, rw& own,
                              AnswerTally& tally, http::Request& req, const VHostPtr& site,
                              SiteCounterShard& counts, const Location& loc, std::string& hostKey,
                              std::string& clientAddr, std::chrono::steady_clock::time_point start,
                              std::string_view path) {
  RequestContext ctx{server, req, site, counts, loc, std::move(hostKey), std::move(clientAddr),
                     start, path};
  ctx.logBatch = &req.services.get<AccessLogBatch>(co_await asio::this_coro::executor);

  // Only a real handshake (a GET that asks to upgrade) becomes a tunnel; anything else is an
  // ordinary request whose answer is framed and checked like every other.
  if (loc.WebSocket && req.method == "GET" && req.headers.hasToken("Connection", "upgrade") &&
      asciiLowered(req.headers.get("Upgrade")) == "websocket") {
    if (loc.Upstreams.empty()) {
      co_await http::plainError(own, 502, "Backend unavailable");
      co_return;
    }
    // The tunnel needs the connection itself, so it writes to `w` and tells its status.
    const std::size_t which = pickUpstream(loc.Upstreams, server.upstreamState);
    own.status = co_await proxyWebSocket(w, ctx, loc.Upstreams[which]);
    co_return;
  }

  // Every answer from here on may leave compressed; what is cached stays plain, so hits are
  // compressed per request like the rest.
  std::optional<CompressingWriter> compressor;
  if (site->GzipEnabled && req.method != "HEAD") {
    if (auto coding = http::negotiateCoding(req.headers); coding != http::ContentCoding::Identity)
      compressor.emplace(w, coding);
  }
  http::ResponseWriter& out = compressor ? static_cast<http::ResponseWriter&>(*compressor) : w;
  rw recorder(out);
  tally.answer = &recorder;
  const CountBefore countWhileAlive{tally};
  std::shared_ptr<const CacheEntry> entry;
  if (loc.CacheTTL > 0 && req.method == "GET") {
    entry = server.cache->Get(ctx.hostKey + req.requestURI());
    metrics::countCache(entry != nullptr);
  }
  if (entry) {
    recorder.header().set("Content-Type", entry->ContentType);
    recorder.header().set("X-Cache", "HIT");
    // The length lets a small body go out uncompressed.
    if (compressor) recorder.header().set("Content-Length", std::to_string(entry->Body.size()));
    recorder.writeHeader(entry->Status);
    co_await recorder.write(entry->Body);
    logAnswer(ctx, entry->Status, static_cast<std::int64_t>(entry->Body.size()));
  } else if (!loc.StaticDir.empty()) {
    co_await serveStatic(recorder, out, ctx);
  } else if (!loc.Upstreams.empty()) {
    co_await forwardUpstream(recorder, ctx);
  } else {
    co_await sendError(recorder, site.get(), 404, "Not found", "No handler configured.", ctx.hostKey);
  }
  if (compressor) co_await compressor->finish();
}

}  // namespace

awaitable<void> ProxyServer::ServeHTTP(http::ResponseWriter& w, http::Request& req) {
  const auto start = std::chrono::steady_clock::now();
  std::string hostKey = makeHostKey(req.host);
  std::string clientAddr = makeClientAddr(req.remoteAddr);
  // The dispatcher's own answers (error pages, redirects) go through `own`; a branch that
  // answers puts its recorder in its place.
  rw own(w);
  AnswerTally tally{metrics::kUnknownSite, &own};

  // Nothing downstream may see a control byte in a name: open() would stop at a NUL while the
  // content type comes from the whole name.
  if (std::ranges::any_of(req.path, isControlByte)) {
    co_await http::plainError(own, 400, "invalid URL path");
    co_return;
  }
  if (req.path.starts_with(kChallengePrefix)) {
    tally.answer = nullptr;
    co_await manager->handleChallenge(w, req);
    co_return;
  }

  LoopSites& sites = req.services.get<LoopSites>(co_await asio::this_coro::executor);
  VHostPtr site = sites.lookup(*this, hostKey);
  if (!site) {
    co_await sendError(own, nullptr, 404, "Not found",
                       "This domain is not configured on this server.", hostKey);
    co_return;
  }
  tally.site = site->MetricsSite;
  if (!req.tls && site->RedirectHTTP) {
    co_await sendRedirect(own, req, httpsTarget(req), 301);
    co_return;
  }
  if (!checkIPRules(clientAddr, site->IPRules)) {
    metrics::countRefusal(metrics::Refusal::accessRule);
    co_await sendError(own, site.get(), 403, "Forbidden", "Your IP address is not allowed.",
                       hostKey);
    co_return;
  }
  if (const RedirectRule* rule = matchRedirect(site->Redirects, req.path)) {
    co_await sendRedirect(own, req, rule->To, rule->Code);
    co_return;
  }
  SiteCounterShard& counts = sites.counters(*site);
  counts.Requests.fetch_add(1, std::memory_order_relaxed);

  // Routed on the path the upstream will resolve, so "/x/../login" or "//login" cannot dodge
  // the rules of "/login".
  std::string resolved;
  auto routePath = http::resolvePath(req.path, resolved);
  if (!routePath) {
    co_await http::plainError(own, 400, "invalid URL path");
    co_return;
  }
  const Location* loc = matchLocation(*site, *routePath);
  if (!loc) {
    co_await sendError(own, site.get(), 404, "Not found", "No location matched.", hostKey);
    co_return;
  }
  if (loc->RateLimit > 0 && !co_await withinRateLimit(*this, own, *site, *loc, hostKey, clientAddr))
    co_return;
  if (loc->MaxBodyMB > 0 && loc->MaxBodyMB <= (INT64_MAX >> 20) &&
      req.contentLength > (loc->MaxBodyMB << 20)) {
    co_await sendBodyTooLarge(own, site.get(), loc->MaxBodyMB, hostKey);
    co_return;
  }
  for (const auto& [name, value] : loc->AddHeaders)
    if (!name.empty()) w.header().set(name, value);

  co_await serveLocation(*this, w, own, tally, req, site, counts, *loc, hostKey, clientAddr,
                         start, *routePath);
}

}  // namespace tc
