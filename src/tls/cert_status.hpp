#pragma once
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tc {

// What the server is doing about a name that has no usable certificate: kept in CertDir so
// the certs command, which shares nothing with the server but files, can tell.
struct CertAttempt {
  enum class State { obtaining, failed };
  State state = State::obtaining;
  std::string reason;                              // failed: why
  std::chrono::system_clock::time_point retryAt;   // failed: the next attempt
};
using CertAttempts = std::map<std::string, CertAttempt>;

// "<CertDir>/acme+status.json" ('+' is never in a host name, so no certificate is called so).
std::string certStatusPath(const std::string& certDir);

std::string formatCertAttempts(const CertAttempts& attempts);
// Entries that do not parse are left out; unreadable text gives none.
CertAttempts parseCertAttempts(std::string_view json);

// "2027-03-16 04:54 UTC".
std::string utcMinute(std::chrono::system_clock::time_point t);

// The state of one name as the certs command prints it: "valid until <date>", "being
// obtained", "failed (<reason>, next attempt in <n>s)", "expired on <date>" or "none yet".
std::string describeCertState(std::optional<std::chrono::system_clock::time_point> notAfter,
                              const CertAttempt* attempt,
                              std::chrono::system_clock::time_point now);

}  // namespace tc
