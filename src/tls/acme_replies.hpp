#pragma once
// Reading the ACME CA's answers: pure functions over the parsed JSON and fields, kept apart
// from the network so hostile answers can be exercised on their own.
#include <boost/json/value.hpp>

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "http/headers.hpp"

namespace tc::acme {

// The body as JSON; null when it is not JSON.
boost::json::value parseReplyJson(std::string_view body);

// Member key of an object when it is a string (else empty) / an array (else null).
std::string_view jsonString(const boost::json::value& v, std::string_view key);
const boost::json::array* jsonArray(const boost::json::value& v, std::string_view key);

// "<type>: <detail>" of an ACME problem document (RFC 8555, section 6.7).
std::string problemDetail(const boost::json::value& problem);
// "<status> <type>: <detail>", or "status <status>" when the answer carries no problem.
std::string problemText(int status, const boost::json::value& problem);

// Retry-After in whole seconds, at most cap; zero when absent or not a number.
std::chrono::seconds retryAfter(const http::Headers& h, std::chrono::seconds cap);

struct Directory {
  std::string newNonce, newAccount, newOrder;
};
// The three URLs the client needs; nullopt when one is missing.
std::optional<Directory> readDirectory(const boost::json::value& dir);

struct OfferedChallenge {
  std::string type;
  std::string token;
  std::string url;
  bool pending = false;  // still waits for our "ready" POST
};
enum class ChallengeChoice { ok, none, malformed };
// The first challenge of the authorization whose type is in wanted (in wanted's order). A
// chosen one whose token is not base64url or that lacks a URL is malformed: the token ends up
// in a URL path and a lookup key.
ChallengeChoice chooseChallenge(const boost::json::value& authz,
                                std::span<const std::string_view> wanted, OfferedChallenge& out);

// ": <detail>" for each error the authorization reports on the challenge at url.
std::string challengeErrors(const boost::json::value& authz, std::string_view url);

}  // namespace tc::acme
