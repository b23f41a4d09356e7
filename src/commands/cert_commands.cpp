#include <algorithm>
#include <chrono>
#include <set>

#include "commands/command_handlers.hpp"
#include "commands/command_support.hpp"
#include "config/host_table.hpp"
#include "config/site_parser.hpp"
#include "tls/cert_status.hpp"
#include "tls/cert_store.hpp"
#include "util/os_file.hpp"

namespace tc {

// Every name the enabled sites declare, with what the server has for it: the certificate on
// disk, or what it is doing about one (as it last wrote in CertDir).
int listCertificates(CommandArgs, const Settings& settings, std::ostream& out) {
  std::set<std::string> names;
  for (const std::string& path : confEntries(settings.SitesEnabledDir)) {
    ParseResult parsed = parseConfig(path);
    if (!parsed) continue;
    for (const std::string& name : parsed.vhost->ServerNames) names.insert(foldHostName(name));
  }
  if (names.empty()) {
    out << "No enabled site declares a name.\n";
    return 0;
  }
  const CertAttempts attempts =
      parseCertAttempts(readWholeFile(certStatusPath(settings.CertDir)).data);
  const CertStore store(settings.CertDir);
  const auto now = std::chrono::system_clock::now();
  std::size_t width = 0;
  for (const auto& name : names) width = std::max(width, name.size());
  out << "Certificates:\n";
  for (const auto& name : names) {
    std::optional<std::chrono::system_clock::time_point> notAfter;
    if (auto stored = store.load(name)) notAfter = stored->notAfter;
    auto it = attempts.find(name);
    out << "  " << name << std::string(width - name.size() + 2, ' ')
        << describeCertState(notAfter, it == attempts.end() ? nullptr : &it->second, now) << "\n";
  }
  return 0;
}

}  // namespace tc
