/*
 * Turns the per-name record of certificate attempts into JSON text and back, and words a name's
 * state for display. One function writes the map out and another reads it in again, with retry
 * times cut to whole seconds; describeCertState then weighs a certificate's expiry against the
 * attempt, if there is one. The functions keep no state and touch no files themselves.
 */
#include "tls/cert_status.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <ctime>

#include "config/settings.hpp"
#include "util/json_text.hpp"

namespace tc {

std::string certStatusPath(const std::string& certDir) {
  return joinPath(certDir, "acme+status.json");
}

std::string formatCertAttempts(const CertAttempts& attempts) {
  std::string out = "{";
  for (const auto& [name, a] : attempts) {
    // The text starts as a lone brace, so a length above 1 means an entry is already there and
    // needs a comma after it.
    if (out.size() > 1) out.push_back(',');
    appendJsonString(out, name);
    out.append(":{\"state\":");
    appendJsonString(out, a.state == CertAttempt::State::obtaining ? "obtaining" : "failed");
    if (a.state == CertAttempt::State::failed) {
      out.append(",\"reason\":");
      appendJsonString(out, a.reason);
      out.append(",\"retry_at\":")
          .append(std::to_string(std::chrono::system_clock::to_time_t(a.retryAt)));
    }
    out.push_back('}');
  }
  out.append("}\n");
  return out;
}

CertAttempts parseCertAttempts(std::string_view json) {
  CertAttempts attempts;
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(json, ec);
  if (ec || !doc.is_object()) return attempts;
  for (const auto& [name, entry] : doc.as_object()) {
    const auto* fields = entry.if_object();
    const auto* state = fields ? fields->if_contains("state") : nullptr;
    if (!state || !state->is_string()) continue;
    CertAttempt a;
    if (state->as_string() == "failed") {
      a.state = CertAttempt::State::failed;
      if (const auto* r = fields->if_contains("reason"); r && r->is_string())
        a.reason = std::string(r->as_string());
      // Without an integer here the time stays at the epoch, which describeCertState shows as a
      // wait of 0s.
      if (const auto* t = fields->if_contains("retry_at"); t && t->is_int64())
        a.retryAt = std::chrono::system_clock::from_time_t(static_cast<std::time_t>(t->as_int64()));
    } else if (state->as_string() != "obtaining") {
      continue;
    }
    attempts.emplace(std::string(name), std::move(a));
  }
  return attempts;
}

std::string utcMinute(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M UTC", &tm);
  return buf;
}

std::string describeCertState(std::optional<std::chrono::system_clock::time_point> notAfter,
                              const CertAttempt* attempt,
                              std::chrono::system_clock::time_point now) {
  // A certificate still in date wins over any attempt, so a failed attempt does not show until it
  // expires; at exactly notAfter it no longer counts as valid.
  if (notAfter && now < *notAfter) return "valid until " + utcMinute(*notAfter);
  if (attempt && attempt->state == CertAttempt::State::obtaining) return "being obtained";
  if (attempt) {
    // Cut to whole seconds and floored at 0: with 90.7 s left it prints 90s, with the retry time
    // already past 0s.
    const auto wait = std::chrono::duration_cast<std::chrono::seconds>(attempt->retryAt - now);
    return "failed (" + attempt->reason + ", next attempt in " +
           std::to_string(std::max<long long>(0, wait.count())) + "s)";
  }
  if (notAfter) return "expired on " + utcMinute(*notAfter);
  return "none yet";
}

}  // namespace tc
