/*
 * Obtains a certificate from an ACME CA. obtain() makes sure of an account, places an order,
 * answers a challenge for each open authorization, sends a CSR for a fresh key and downloads the
 * chain. Apart from fetching the directory and nonces, requests go through post(), which signs
 * them and spends one nonce each; nonces from the answers are pooled for later. The directory
 * URLs, account key and account URL stay in the client, so later calls skip those steps. Failures
 * come back as an empty result with error set.
 */
#include "tls/acme_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <charconv>

#include "http/simple_client.hpp"
#include "tls/acme_jws.hpp"
#include "tls/acme_replies.hpp"
#include "tls/acme_x509.hpp"

// g++ 12 pairs the awaitable frame's sized operator delete with the wrong new in some frames
// and warns falsely.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace tc::acme {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// The first try counts, so a request is repeated at most three times for a bad nonce.
constexpr int kNonceAttempts = 4;
constexpr auto kMaxRequestTime = std::chrono::milliseconds(30'000);
constexpr auto kMinPoll = 250ms;
constexpr auto kMaxPoll = 2'000ms;
constexpr auto kMaxRetryAfter = 30s;

// Payloads are built outside coroutines: g++ 12 mishandles initializer lists in their frames.
std::string accountPayload(const std::string& email) {
  json::object payload;
  payload["termsOfServiceAgreed"] = true;
  if (!email.empty()) payload["contact"] = json::array{json::string("mailto:" + email)};
  return json::serialize(payload);
}

std::string orderPayload(const std::string& name) {
  json::object id{{"type", "dns"}, {"value", name}};
  return json::serialize(json::object{{"identifiers", json::array{id}}});
}

std::string finalizePayload(const std::string& csrDer) {
  return json::serialize(json::object{{"csr", base64url(csrDer)}});
}

// Removes the challenge answer when the authorization is done with it, whatever the outcome.
class PresentedChallenge {
 public:
  PresentedChallenge(ChallengeResponder& r, Challenge c) : r_(r), c_(std::move(c)) {}
  ~PresentedChallenge() {
    if (active_) r_.cleanup(c_);
  }
  PresentedChallenge(const PresentedChallenge&) = delete;
  PresentedChallenge& operator=(const PresentedChallenge&) = delete;
  awaitable<bool> present(std::string& error) {
    // A failed present() leaves active_ false, so no cleanup follows it.
    active_ = co_await r_.present(c_, error);
    co_return active_;
  }

 private:
  ChallengeResponder& r_;
  Challenge c_;
  bool active_ = false;
};

// Sends req with what is left of the deadline, at most one request's limit. nullopt with
// error set when no time is left or the exchange fails.
awaitable<std::optional<http::SimpleResponse>> fetchBefore(http::SimpleRequest req,
                                                           std::chrono::steady_clock::time_point deadline,
                                                           std::string& error) {
  // Rounded down to whole milliseconds, so less than one left counts as timed out. With 12 s left
  // the request gets 12 s, with 90 s left it gets 30 s.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left <= 0ms) {
    error = "timed out";
    co_return std::nullopt;
  }
  req.timeout = std::min(left, kMaxRequestTime);
  std::string url = req.url;
  error_code ec;
  http::SimpleResponse res = co_await http::fetch(std::move(req), ec);
  if (ec) {
    error = url + ": " + ec.message();
    co_return std::nullopt;
  }
  co_return res;
}

}  // namespace

awaitable<void> sleepFor(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

Client::Client(ClientOptions opts, ChallengeResponder& responder)
    : opts_(std::move(opts)), responder_(responder) {}

// An unsigned request, used for the directory. An HTTP error status still comes back as a reply,
// so the caller has to check it.
awaitable<std::optional<Client::Reply>> Client::get(const std::string& url,
                                                    Clock::time_point deadline,
                                                    std::string& error) {
  http::SimpleRequest req;
  req.url = url;
  auto res = co_await fetchBefore(std::move(req), deadline, error);
  if (!res) co_return std::nullopt;
  Reply r{res->status, std::move(res->headers), std::move(res->body), {}};
  r.json = parseReplyJson(r.body);
  co_return r;
}

// A nonce leaves the pool as it is taken, because the CA accepts it only once. An empty pool costs
// a HEAD request to newNonceUrl_, which ensureAccount() must have filled in. Only the nonce header
// is tested there; the status just goes into the error text.
awaitable<std::optional<std::string>> Client::takeNonce(Clock::time_point deadline,
                                                        std::string& error) {
  if (!nonces_.empty()) {
    std::string n = std::move(nonces_.front());
    nonces_.pop_front();
    co_return n;
  }
  http::SimpleRequest req;
  req.method = "HEAD";
  req.url = newNonceUrl_;
  auto res = co_await fetchBefore(std::move(req), deadline, error);
  if (!res) co_return std::nullopt;
  std::string nonce(res->headers.get("Replay-Nonce"));
  if (nonce.empty()) {
    error = "new nonce: status " + std::to_string(res->status);
    co_return std::nullopt;
  }
  co_return nonce;
}

// Until the account URL is known the header carries the public key itself, which is how the
// new-account request is signed; afterwards kid_ names the account. ACME wants the nonce and URL
// under the signature. A missing payload becomes an empty string, the form ACME uses to read a
// resource by POST, which is not the same as the payload {}.
std::optional<std::string> Client::signedBody(const std::string& url, const std::string& nonce,
                                              const std::optional<std::string>& payload) {
  json::object header;
  header["alg"] = "ES256";
  if (kid_.empty()) {
    header["jwk"] = json::parse(jwk_);
  } else {
    header["kid"] = kid_;
  }
  header["nonce"] = nonce;
  header["url"] = url;
  return jwsSign(accountKey_.get(), json::serialize(header), payload.value_or(std::string()));
}

awaitable<std::optional<Client::Reply>> Client::post(const std::string& url,
                                                     const std::optional<std::string>& payload,
                                                     Clock::time_point deadline,
                                                     std::string& error, std::string_view accept) {
  // Each round takes another nonce and signs again, since the nonce is part of the signed header.
  for (int attempt = 1;; ++attempt) {
    auto nonce = co_await takeNonce(deadline, error);
    if (!nonce) co_return std::nullopt;
    auto body = signedBody(url, *nonce, payload);
    if (!body) {
      error = "sign request: " + opensslError();
      co_return std::nullopt;
    }
    http::SimpleRequest req;
    req.method = "POST";
    req.url = url;
    req.headers.set("Content-Type", "application/jose+json");
    if (!accept.empty()) req.headers.set("Accept", accept);
    req.body = std::move(*body);
    auto res = co_await fetchBefore(std::move(req), deadline, error);
    if (!res) co_return std::nullopt;
    // Read before the headers are moved away below. Error answers can bring a nonce too, so a
    // badNonce retry can do without a HEAD.
    if (auto n = res->headers.get("Replay-Nonce"); !n.empty()) nonces_.emplace_back(n);
    Reply r{res->status, std::move(res->headers), std::move(res->body), {}};
    r.json = parseReplyJson(r.body);
    if (r.status < 400) co_return r;
    // A stale nonce is the CA's way of asking for a retry with a fresh one.
    if (jsonString(r.json, "type") == "urn:ietf:params:acme:error:badNonce" &&
        attempt < kNonceAttempts)
      continue;
    error = url + ": " + problemText(r.status, r.json);
    co_return std::nullopt;
  }
}

awaitable<bool> Client::ensureAccount(Clock::time_point deadline, std::string& error) {
  // An empty newOrderUrl_ means the directory has not been read. It is filled in only after a good
  // answer, so a failed read is tried again on the next call.
  if (newOrderUrl_.empty()) {
    auto dir = co_await get(opts_.directoryUrl, deadline, error);
    if (!dir) co_return false;
    auto urls = readDirectory(dir->json);
    if (dir->status != 200 || !urls) {
      error = "directory " + opts_.directoryUrl + ": " + problemText(dir->status, dir->json);
      co_return false;
    }
    newNonceUrl_ = std::move(urls->newNonce);
    newAccountUrl_ = std::move(urls->newAccount);
    newOrderUrl_ = std::move(urls->newOrder);
  }
  if (!accountKey_) {
    accountKey_ = loadOrCreateKeyFile(opts_.accountKeyPath, error);
    if (!accountKey_) co_return false;
    jwk_ = jwk(accountKey_.get());
    thumbprint_ = jwkThumbprint(accountKey_.get());
    // The key is dropped again, or the next call would skip this block and go on with a key ES256
    // cannot use.
    if (jwk_.empty()) {
      accountKey_.reset();
      error = opts_.accountKeyPath + ": the account key is not a P-256 key";
      co_return false;
    }
  }
  if (!kid_.empty()) co_return true;

  // kid_ is still empty, so this goes out signed with the key itself. For a key it already knows,
  // an ACME CA answers with the existing account, so a restart with the same key file finds its
  // account again.
  auto reply = co_await post(newAccountUrl_, accountPayload(opts_.contactEmail), deadline, error);
  if (!reply) co_return false;
  std::string kid(reply->headers.get("Location"));
  if (kid.empty()) {
    error = "new account: no account URL in the answer";
    co_return false;
  }
  kid_ = std::move(kid);
  co_return true;
}

// Reads url until its status is neither busy nor alsoBusy and leaves the judgement of that status
// to the caller: invalid is returned just as valid is.
awaitable<std::optional<Client::Reply>> Client::pollWhile(
    const std::string& url, std::string_view busy, std::string_view alsoBusy,
    Clock::time_point deadline, std::string& error) {
  auto delay = std::chrono::duration_cast<Clock::duration>(kMinPoll);
  for (;;) {
    auto reply = co_await post(url, std::nullopt, deadline, error);
    if (!reply) co_return std::nullopt;
    auto status = jsonString(reply->json, "status");
    if (status != busy && status != alsoBusy) co_return reply;
    // The delay doubles from 250 ms up to 2 s: 250, 500, 1000, 2000, 2000. A longer Retry-After
    // wins, so 5 s asked for at the second poll means a wait of 5 s.
    Clock::duration wait = std::max<Clock::duration>(delay, retryAfter(reply->headers, kMaxRetryAfter));
    // Gives up now instead of sleeping into a deadline that leaves no time to ask again.
    if (Clock::now() + wait >= deadline) {
      error = url + ": still " + std::string(status) + " at the deadline";
      co_return std::nullopt;
    }
    co_await sleepFor(wait);
    delay = std::min<Clock::duration>(delay * 2, kMaxPoll);
  }
}

awaitable<bool> Client::authorize(const std::string& authzUrl, const std::string& name,
                                  Clock::time_point deadline, std::string& error) {
  auto authz = co_await post(authzUrl, std::nullopt, deadline, error);
  if (!authz) co_return false;
  auto status = jsonString(authz->json, "status");
  // The CA may still hold a valid authorization from an earlier order, and then no challenge is
  // needed.
  if (status == "valid") co_return true;
  if (status != "pending") {
    error = "authorization for " + name + " is " + std::string(status);
    co_return false;
  }

  // The configured type, or tls-alpn-01 before http-01.
  std::vector<std::string_view> wanted;
  if (opts_.challenge.empty()) {
    wanted.push_back(kTlsAlpn01);
    wanted.push_back(kHttp01);
  } else {
    wanted.push_back(opts_.challenge);
  }
  OfferedChallenge offered;
  auto choice = chooseChallenge(authz->json, wanted, offered);
  if (choice == ChallengeChoice::none) {
    error = "the CA offers no usable challenge for " + name;
    co_return false;
  }
  if (choice == ChallengeChoice::malformed) {
    error = "malformed " + offered.type + " challenge for " + name;
    co_return false;
  }
  Challenge c{offered.type, name, offered.token, {}};
  const std::string& challengeUrl = offered.url;
  c.keyAuthorization = keyAuthorization(c.token, thumbprint_);

  // Lives to the end of the function, so the answer stays up while the CA checks it and is
  // withdrawn on every return.
  PresentedChallenge presented(responder_, c);
  if (!co_await presented.present(error)) co_return false;
  // A challenge that is no longer pending needs no start. The empty object tells the CA to begin
  // checking.
  if (offered.pending) {
    if (!co_await post(challengeUrl, std::string("{}"), deadline, error)) co_return false;
  }
  auto done = co_await pollWhile(authzUrl, "pending", {}, deadline, error);
  if (!done) co_return false;
  if (jsonString(done->json, "status") == "valid") co_return true;

  // Report the CA's reason for the failed challenge when it gives one.
  error = c.type + " for " + name + " failed";
  error += challengeErrors(done->json, challengeUrl);
  co_return false;
}

awaitable<std::optional<Issued>> Client::obtain(const std::string& name, std::string& error) {
  // One deadline covers the whole issue; each later request and wait gets only what remains of it.
  const auto deadline = Clock::now() + opts_.issueTimeout;
  if (!co_await ensureAccount(deadline, error)) co_return std::nullopt;

  auto order = co_await post(newOrderUrl_, orderPayload(name), deadline, error);
  if (!order) co_return std::nullopt;
  std::string orderUrl(order->headers.get("Location"));
  if (orderUrl.empty()) {
    error = "new order: no order URL in the answer";
    co_return std::nullopt;
  }
  // Authorizations are handled one at a time, and the first failure abandons the order.
  if (const auto* authzs = jsonArray(order->json, "authorizations")) {
    for (const auto& a : *authzs) {
      if (!a.is_string()) continue;
      if (!co_await authorize(std::string(a.as_string()), name, deadline, error))
        co_return std::nullopt;
    }
  }

  order = co_await pollWhile(orderUrl, "pending", {}, deadline, error);
  if (!order) co_return std::nullopt;
  if (jsonString(order->json, "status") != "ready") {
    error = "order for " + name + " is " + std::string(jsonString(order->json, "status"));
    co_return std::nullopt;
  }

  // Each certificate gets a fresh key, separate from the account key.
  PKey certKey = generateP256Key();
  std::string keyPem = certKey ? privateKeyPem(certKey.get()) : std::string();
  std::string csr = certKey ? makeCsrDer(certKey.get(), name) : std::string();
  if (keyPem.empty() || csr.empty()) {
    error = "make CSR: " + opensslError();
    co_return std::nullopt;
  }
  if (!co_await post(std::string(jsonString(order->json, "finalize")), finalizePayload(csr), deadline,
                     error))
    co_return std::nullopt;
  // Right after finalizing, the order may still read ready, so that counts as busy here although
  // it was the goal of the poll above.
  order = co_await pollWhile(orderUrl, "ready", "processing", deadline, error);
  if (!order) co_return std::nullopt;
  std::string certUrl(jsonString(order->json, "certificate"));
  if (jsonString(order->json, "status") != "valid" || certUrl.empty()) {
    error = "order for " + name + " is " + std::string(jsonString(order->json, "status"));
    co_return std::nullopt;
  }

  auto cert =
      co_await post(certUrl, std::nullopt, deadline, error, "application/pem-certificate-chain");
  if (!cert) co_return std::nullopt;
  // The chain is handed on only when leafMatches() accepts it for the key just made and the name;
  // otherwise the key is discarded with it.
  if (!leafMatches(cert->body, keyPem, name)) {
    error = "the CA returned a certificate that does not match " + name + " and its key";
    co_return std::nullopt;
  }
  co_return Issued{std::move(cert->body), std::move(keyPem)};
}

}  // namespace tc::acme
