// What an ACME CA (or whatever answers in its place) sends back: JSON documents, header
// fields and certificate chains. The input is "<Retry-After value>\n<body>".
#include <cstdint>
#include <string>
#include <string_view>

#include "tls/acme_keys.hpp"
#include "tls/acme_replies.hpp"
#include "tls/acme_x509.hpp"

namespace {
using namespace tc;

const std::string& keyPem() {
  static const std::string pem = [] {
    auto key = acme::generateP256Key();
    return acme::privateKeyPem(key.get());
  }();
  return pem;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::size_t nl = in.find('\n');
  std::string_view retry = nl == std::string_view::npos ? std::string_view() : in.substr(0, nl);
  std::string_view body = nl == std::string_view::npos ? in : in.substr(nl + 1);

  http::Headers h;
  h.add("Retry-After", retry);
  auto wait = acme::retryAfter(h, std::chrono::seconds(30));
  if (wait.count() < 0 || wait.count() > 30) __builtin_trap();

  auto json = acme::parseReplyJson(body);
  (void)acme::problemText(400, json);
  (void)acme::readDirectory(json);
  acme::OfferedChallenge offered;
  constexpr std::string_view wanted[] = {"tls-alpn-01", "http-01"};
  if (acme::chooseChallenge(json, wanted, offered) == acme::ChallengeChoice::ok) {
    for (char c : offered.token)
      if (c == '/' || c == '.' || c == '%') __builtin_trap();
  }
  (void)acme::challengeErrors(json, "https://ca.test/chall/1");
  if (const auto* list = acme::jsonArray(json, "authorizations"))
    for (const auto& a : *list) (void)a.is_string();

  // The certificate download: any bytes as a PEM chain.
  (void)acme::leafInfo(body);
  (void)acme::leafMatches(body, keyPem(), "fuzz.test");
  return 0;
}
