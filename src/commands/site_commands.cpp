// The commands that work on site files and their links in the enabled directory.
#include <sys/stat.h>

#include <set>

#include "commands/command_handlers.hpp"
#include "commands/command_support.hpp"
#include "commands/commands.hpp"
#include "commands/site_checks.hpp"
#include "config/site_parser.hpp"
#include "util/os_file.hpp"
#include "util/version.hpp"

namespace tc {

namespace {

std::string renderSiteTemplate(std::string_view domain, std::string_view target) {
  std::string text;
  text.append("server_name ").append(domain).append(" www.").append(domain).append("\n");
  text.append("ssl on\nredirect_http on\n\nlocation / {\n");
  text.append("    proxy ").append(target).append("\n");
  text.append("    websocket on\n}\n");
  return text;
}

}  // namespace

int listSites(CommandArgs, const Settings& settings, std::ostream& out) {
  const std::vector<std::string> available = confEntries(settings.SitesAvailableDir);
  const std::vector<std::string> enabled = confEntries(settings.SitesEnabledDir);
  // The set holds views into the strings of enabled, which must stay unchanged while it is
  // searched.
  std::set<std::string_view> enabledNames;
  for (const std::string& path : enabled) enabledNames.insert(baseName(path));

  out << "Sites (" << available.size() << " available, " << enabled.size() << " enabled):\n";
  // Walks the available files, so an enabled entry without a file of that name here is counted in
  // the heading but gets no line.
  for (const std::string& path : available) {
    const std::string_view name = baseName(path);
    out << (enabledNames.contains(name) ? "  ✓ " : "  ○ ") << name << "\n";
  }
  return 0;
}

// Links the available file into the enabled directory, then checks it among its neighbours.
// checkSiteToEnable skips the link just made, so the site is not compared with itself. Problems
// found there are printed but do not undo the link or change the result.
int enableSite(CommandArgs args, const Settings& settings, std::ostream& out) {
  const std::string& site = args[0];
  const std::string source = availablePath(settings, site);
  const std::string link = enabledPath(settings, site);
  struct stat st {};
  // Tested before anything is removed, so a mistyped name leaves the enabled directory as it was.
  if (::stat(source.c_str(), &st) != 0) {
    out << "❌ Not found: " << source << "\n";
    return 0;
  }
  // Replace whatever is there; nothing there is the usual case. A fresh machine may not have
  // the enabled directory yet.
  (void)removePath(link);
  OsError err = makeDirectories(settings.SitesEnabledDir, 0755);
  // Tried only once the directory is there; err keeps the first failure for the message below.
  if (err.empty()) err = makeSymlink(source, link);
  if (!err.empty()) {
    out << "❌ " << err << "\n";
    return 0;
  }
  out << "✓ Enabled: " << site << "\n";
  // The server takes the site up within 30 seconds whatever it holds: show its problems now.
  printProblems(checkSiteToEnable(settings, site), out);
  return 0;
}

// Works on the entry in the enabled directory; the site file in the available directory stays and
// can be enabled again.
int disableSite(CommandArgs args, const Settings& settings, std::ostream& out) {
  const std::string& site = args[0];
  if (OsError err = removePath(enabledPath(settings, site)); !err.empty()) {
    out << "❌ " << err << "\n";
    return 0;
  }
  out << "✓ Disabled: " << site << "\n";
  return 0;
}

// Writes the file without enabling it; the output names the command for that next step.
int createSite(CommandArgs args, const Settings& settings, std::ostream& out) {
  const std::string& domain = args[0];
  const std::string& target = args[1];
  // The target fills one line of the template; a line break would smuggle in directives.
  if (target.find_first_of("\r\n") != std::string::npos) {
    // The refused text holds a line break, so it is shown through visibleText rather than raw.
    out << "❌ Invalid target: " << visibleText(target) << "\n";
    return 0;
  }
  OsError err = makeDirectories(settings.SitesAvailableDir, 0755);
  if (err.empty())
    err = writeWholeFile(availablePath(settings, domain), renderSiteTemplate(domain, target), 0644);
  if (!err.empty()) {
    out << "❌ " << err << "\n";
    return 0;
  }
  out << "✓ Created: " << domain << ".conf\n"
      << "  Run: tc-proxy enable " << domain << "\n";
  return 0;
}

// Parses one available file without a sink, so none of the checks in SiteChecker run. parseConfig
// fails when the file cannot be opened; an unknown directive does not make it fail and is not
// listed here, while the check command reports it.
int testSite(CommandArgs args, const Settings& settings, std::ostream& out) {
  const ParseResult parsed = parseConfig(availablePath(settings, args[0]));
  if (!parsed) {
    out << "❌ " << parsed.error << "\n";
    return 0;
  }
  const VHost& vhost = *parsed.vhost;
  out << "✓ Valid — " << joinTexts(vhost.ServerNames, ", ")
      << " | SSL: " << (vhost.SSL ? "true" : "false") << " | Locations: " << vhost.Locations.size()
      << "\n";
  // The parser lists a line here when its add_header name or value is invalid on the wire.
  for (const SkippedLine& line : parsed.skipped) {
    out << "  ❌ Line " << line.number << " skipped (" << line.reason
        << "): " << visibleText(line.text) << "\n";
  }
  return 0;
}

// Reads the enabled files from disk at the time of the call and does not ask a running server, so
// an edit shows here before the next reload takes it up.
int showStatus(CommandArgs, const Settings& settings, std::ostream& out) {
  const std::vector<std::string> enabled = confEntries(settings.SitesEnabledDir);
  out << "TallowCrest Proxy v" << Version << " — " << enabled.size() << " sites\n";
  for (const std::string& path : enabled) {
    // A site that cannot be read still counts above but gets no line.
    if (const ParseResult parsed = parseConfig(path)) {
      out << "  🌐 " << joinTexts(parsed.vhost->ServerNames, ", ") << "\n";
    }
  }
  return 0;
}

}  // namespace tc
