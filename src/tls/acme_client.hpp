#pragma once
#include <boost/json/value.hpp>

#include <chrono>
#include <deque>
#include <optional>
#include <string>

#include "http/async.hpp"
#include "http/headers.hpp"
#include "tls/acme_keys.hpp"

namespace tc::acme {

inline constexpr std::string_view kTlsAlpn01 = "tls-alpn-01";
inline constexpr std::string_view kHttp01 = "http-01";

struct Challenge {
  std::string type;  // kTlsAlpn01 or kHttp01
  std::string name;  // the DNS name being validated
  std::string token;
  std::string keyAuthorization;
};

// Publishes challenge answers where the CA will look for them while it validates.
class ChallengeResponder {
 public:
  virtual ~ChallengeResponder() = default;
  // False and the error text when the answer cannot be put up. Completes once the answer is
  // up wherever the CA may look.
  virtual awaitable<bool> present(const Challenge& c, std::string& error) = 0;
  virtual void cleanup(const Challenge& c) = 0;
};

// Waits d on the calling coroutine's executor.
awaitable<void> sleepFor(std::chrono::steady_clock::duration d);

struct ClientOptions {
  std::string directoryUrl;
  std::string accountKeyPath;      // P-256 account key (PEM), created on first use
  std::string contactEmail;        // sent as "mailto:" + address; empty: no contact
  std::string challenge;           // "" prefers tls-alpn-01 over http-01; else forces one
  std::chrono::seconds issueTimeout{180};  // one whole issuance, polling included
};

struct Issued {
  std::string chainPem;  // leaf first
  std::string keyPem;
};

// An RFC 8555 client for single-name certificates. Its state (directory, account, nonces) is
// not synchronised: use it from one strand. Several issuances may interleave on that strand.
class Client {
 public:
  Client(ClientOptions opts, ChallengeResponder& responder);

  // Runs a whole order for name: challenge, finalize with a fresh P-256 key, download.
  // Nullopt and the reason on failure.
  awaitable<std::optional<Issued>> obtain(const std::string& name, std::string& error);

 private:
  struct Reply {
    int status = 0;
    http::Headers headers;
    std::string body;
    boost::json::value json;  // null when the body is not JSON
  };
  using Clock = std::chrono::steady_clock;

  awaitable<bool> ensureAccount(Clock::time_point deadline, std::string& error);
  awaitable<std::optional<Reply>> get(const std::string& url, Clock::time_point deadline,
                                      std::string& error);
  // Signed POST; payload nullopt is POST-as-GET. Retries on badNonce.
  awaitable<std::optional<Reply>> post(const std::string& url,
                                       const std::optional<std::string>& payload,
                                       Clock::time_point deadline, std::string& error,
                                       std::string_view accept = {});
  awaitable<std::optional<std::string>> takeNonce(Clock::time_point deadline, std::string& error);
  awaitable<bool> authorize(const std::string& authzUrl, const std::string& name,
                            Clock::time_point deadline, std::string& error);
  // POST-as-GET on url while its "status" is busy or alsoBusy; the final object.
  awaitable<std::optional<Reply>> pollWhile(const std::string& url,
                                            std::string_view busy, std::string_view alsoBusy,
                                            Clock::time_point deadline, std::string& error);
  std::optional<std::string> signedBody(const std::string& url, const std::string& nonce,
                                        const std::optional<std::string>& payload);

  ClientOptions opts_;
  ChallengeResponder& responder_;
  PKey accountKey_;
  std::string jwk_;
  std::string thumbprint_;
  std::string kid_;  // account URL once registered
  std::string newNonceUrl_, newAccountUrl_, newOrderUrl_;
  std::deque<std::string> nonces_;
};

}  // namespace tc::acme
