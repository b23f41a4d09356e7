// The check command, and the problem lines that enable and reload print after their own output.
#include "commands/site_checks.hpp"

#include "commands/command_handlers.hpp"
#include "commands/command_support.hpp"
#include "commands/commands.hpp"
#include "config/host_table.hpp"

namespace tc {
namespace {

// "1 site", "2 sites".
std::string counted(std::size_t n, std::string_view noun) {
  // Zero takes the plural too, so a summary can read "0 errors, 1 warning".
  return std::to_string(n) + " " + std::string(noun) + (n == 1 ? "" : "s");
}

}  // namespace

// A file that did not open stays in the list without names: checkSharedNames passes over it, and
// printProblems still counts it as an error.
std::vector<CheckedSite> checkEnabledSites(const Settings& settings) {
  std::vector<CheckedSite> sites;
  for (std::string& path : confEntries(settings.SitesEnabledDir)) {
    sites.push_back(checkSite(std::move(path)));
  }
  checkSharedNames(sites);
  return sites;
}

CheckedSite checkSiteToEnable(const Settings& settings, std::string_view site) {
  const std::string file = siteFileName(site);
  std::vector<CheckedSite> sites;
  // An index, not a reference: later push_back calls may move the elements.
  std::size_t at = 0;
  bool placed = false;
  for (const std::string& name : listConfFiles(settings.SitesEnabledDir)) {
    // Checked beside its own link, the site would report its names as shared with itself.
    if (name == file) continue;  // its own link, if enabled already
    if (!placed && name > file) {
      at = sites.size();
      placed = true;
      sites.push_back(checkSite(availablePath(settings, site)));
    }
    sites.push_back(checkSite(joinPath(settings.SitesEnabledDir, name)));
  }
  // No enabled name sorts after this one, or none is enabled, so the site loads last.
  if (!placed) {
    at = sites.size();
    sites.push_back(checkSite(availablePath(settings, site)));
  }
  checkSharedNames(sites);
  return std::move(sites[at]);
}

ProblemCounts printProblems(const CheckedSite& site, std::ostream& out) {
  ProblemCounts counts;
  // A failed parse leaves problems empty; the reason is in parsed.error.
  if (!site.parsed) {
    out << "❌ " << site.parsed.error << "\n";
    ++counts.errors;
    return counts;
  }
  for (const SiteProblem& problem : site.problems) {
    out << problemLine(site, problem) << "\n";
    ++(problem.severity == SiteProblem::Severity::error ? counts.errors : counts.warnings);
  }
  return counts;
}

int checkSites(CommandArgs args, const Settings& settings, std::ostream& out) {
  std::vector<CheckedSite> sites;
  if (args.empty()) {
    sites = checkEnabledSites(settings);
  } else {
    sites.push_back(checkSiteToEnable(settings, args[0]));
  }
  ProblemCounts total;
  for (const CheckedSite& site : sites) {
    const ProblemCounts counts = printProblems(site, out);
    total.errors += counts.errors;
    total.warnings += counts.warnings;
  }
  out << (total.errors ? "❌ " : "✓ ") << "Checked " << counted(sites.size(), "site") << ": ";
  if (total.errors + total.warnings == 0) {
    out << "no problems\n";
  } else {
    out << counted(total.errors, "error") << ", " << counted(total.warnings, "warning") << "\n";
  }
  // Warnings alone still return 0, so a script that tests the status stops on errors and not on
  // hints.
  return total.errors ? 1 : 0;
}

}  // namespace tc
