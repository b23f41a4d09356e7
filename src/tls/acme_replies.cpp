/*
 * Extracts what the ACME client needs from the CA's JSON and headers, treating wrong types like
 * missing members. The other readers go through jsonString() and jsonArray(), which accept any
 * JSON value, so a null from parseReplyJson() can be passed on without a check. Nothing is stored
 * between calls.
 */
#include "tls/acme_replies.hpp"

#include <boost/json/parse.hpp>

#include <algorithm>
#include <charconv>

namespace tc::acme {
namespace json = boost::json;

json::value parseReplyJson(std::string_view body) {
  json::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec) return nullptr;
  return v;
}

// The view points into v and dies with it. A missing member, a member of another type and an empty
// string all look the same to the caller.
std::string_view jsonString(const json::value& v, std::string_view key) {
  if (const auto* o = v.if_object())
    if (const auto* f = o->if_contains(key))
      if (const auto* s = f->if_string()) return *s;
  return {};
}

const json::array* jsonArray(const json::value& v, std::string_view key) {
  if (const auto* o = v.if_object())
    if (const auto* f = o->if_contains(key)) return f->if_array();
  return nullptr;
}

std::string problemDetail(const json::value& problem) {
  std::string out(jsonString(problem, "type"));
  if (auto detail = jsonString(problem, "detail"); !detail.empty()) {
    if (!out.empty()) out += ": ";
    out += detail;
  }
  return out;
}

// A 403 with a problem reads "403 <type>: <detail>"; a 502 with an HTML body reads "status 502".
std::string problemText(int status, const json::value& problem) {
  std::string detail = problemDetail(problem);
  return detail.empty() ? "status " + std::to_string(status)
                        : std::to_string(status) + " " + detail;
}

std::chrono::seconds retryAfter(const http::Headers& h, std::chrono::seconds cap) {
  std::string_view v = h.get("Retry-After");
  long secs = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), secs);
  // The whole field must be a number: with a cap of 60, "120" gives 60 s, while "5s", "-1", an
  // HTTP date or an overflowing number gives zero.
  if (ec != std::errc() || p != v.data() + v.size() || secs < 0) return {};
  return std::min<std::chrono::seconds>(std::chrono::seconds(secs), cap);
}

std::optional<Directory> readDirectory(const json::value& dir) {
  Directory d{std::string(jsonString(dir, "newNonce")), std::string(jsonString(dir, "newAccount")),
              std::string(jsonString(dir, "newOrder"))};
  if (d.newNonce.empty() || d.newAccount.empty() || d.newOrder.empty()) return std::nullopt;
  return d;
}

ChallengeChoice chooseChallenge(const json::value& authz, std::span<const std::string_view> wanted,
                                OfferedChallenge& out) {
  const json::value* chosen = nullptr;
  if (const auto* list = jsonArray(authz, "challenges")) {
    // The outer loop runs over wanted, so the caller's preference beats the CA's order: with
    // tls-alpn-01 wanted before http-01, it wins even when listed last.
    for (auto type : wanted) {
      auto it = std::find_if(list->begin(), list->end(),
                             [&](const json::value& c) { return jsonString(c, "type") == type; });
      if (it != list->end()) {
        chosen = &*it;
        break;
      }
    }
  }
  // out is left untouched for none, but is filled in for malformed. A malformed choice does not
  // fall back to the next wanted type.
  if (!chosen) return ChallengeChoice::none;
  out.type = jsonString(*chosen, "type");
  out.token = jsonString(*chosen, "token");
  out.url = jsonString(*chosen, "url");
  out.pending = jsonString(*chosen, "status") == "pending";
  bool tokenOk = !out.token.empty() && std::all_of(out.token.begin(), out.token.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
           ch == '-' || ch == '_';
  });
  return tokenOk && !out.url.empty() ? ChallengeChoice::ok : ChallengeChoice::malformed;
}

std::string challengeErrors(const json::value& authz, std::string_view url) {
  std::string out;
  if (const auto* list = jsonArray(authz, "challenges")) {
    for (const auto& ch : *list) {
      // The URL identifies the challenge that was tried; errors on the others are left out.
      if (jsonString(ch, "url") != url) continue;
      if (const auto* o = ch.if_object())
        if (const auto* e = o->if_contains("error")) out += ": " + problemDetail(*e);
    }
  }
  return out;
}

}  // namespace tc::acme
