/*
 * Finds the first word in a table of commands, checks the arguments against that entry and hands
 * the remaining words to its handler. Handlers depend on these checks: showLogs(), for one, reads
 * its first argument without testing the count and puts it into a file path. An unknown or missing
 * command prints the usage text. Messages about wrong use go to the same stream as results, and
 * the status stays 0 unless the entry sets another.
 */
#include "commands/commands.hpp"

#include <array>

#include "commands/command_handlers.hpp"
#include "commands/command_support.hpp"
#include "util/version.hpp"

namespace tc {

namespace {

// The rows of kCommands fill these fields by position, so their order matters. The last two have
// defaults, which lets commands without a name argument leave them out.
struct Command {
  std::string_view word;
  // A minimum, counted without the command word; extra words are passed on to the handler.
  std::size_t requiredArgs;
  std::string_view usage;  // printed when fewer arguments are given
  int (*run)(CommandArgs, const Settings&, std::ostream&);
  // What the first argument names when it becomes a file name ("site name", "domain"); such an
  // argument must be a plain name, so that no command reaches outside its directory.
  std::string_view nameKind = {};
  // Exit status when that argument is refused: a check that ran on nothing has not passed.
  int refusedStatus = 0;
};

// Keep the size equal to the number of rows: a spare slot would have an empty word and a null run,
// and an empty command word would match it. "check" requires no argument yet has a nameKind, so
// its optional site is still tested when given.
constexpr std::array<Command, 11> kCommands = {{
    {"list", 0, "", listSites},
    {"enable", 1, "Usage: tc-proxy enable <site>", enableSite, "site name"},
    {"disable", 1, "Usage: tc-proxy disable <site>", disableSite, "site name"},
    {"create", 2, "Usage: tc-proxy create <domain> <target>", createSite, "domain"},
    {"test", 1, "Usage: tc-proxy test <site>", testSite, "site name"},
    {"status", 0, "", showStatus},
    {"check", 0, "", checkSites, "site name", 1},
    {"certs", 0, "", listCertificates},
    {"reload", 0, "", reloadServer},
    {"logs", 1, "Usage: tc-proxy logs <domain> [lines]", showLogs, "domain"},
    {"dashboard", 3, "Usage: tc-proxy dashboard <api_url> <api_key> <instance_id>",
     configureDashboard},
}};

// Avoids a doubled slash when the configured directory already ends in one.
std::string_view withSlash(const std::string& dir) {
  return dir.ends_with('/') ? "" : "/";
}

void printUsage(const Settings& settings, std::ostream& out) {
  out << "TallowCrest Proxy v" << Version << "\n"
      << "\n"
      << "Usage: tc-proxy <command> [args]\n"
      << "\n"
      << "Commands:\n"
      << "  list                       List all sites\n"
      << "  enable <site>              Enable a site\n"
      << "  disable <site>             Disable a site\n"
      << "  create <domain> <target>   Create a new site config\n"
      << "  test <site>                Validate a site config\n"
      << "  check [site]               Report problems in site configs (exit 1 on errors)\n"
      << "  status                     Show proxy status\n"
      << "  certs                      Show the certificates of all names\n"
      << "  reload                     Reload configs (SIGHUP)\n"
      << "  logs <domain> [n]          Show last N log lines\n"
      << "  dashboard <url> <key> <id> Configure TallowCrest dashboard sync\n"
      << "\n"
      << "Config: " << settings.SitesAvailableDir << withSlash(settings.SitesAvailableDir) << "\n"
      << "Logs:   " << settings.LogDir << withSlash(settings.LogDir) << "\n"
      << "\n"
      << "Environment variables:\n"
      << "  TC_PROXY_TOKEN   Stats API token (default: " << settings.statsFallbackToken << ")\n"
      << "  TC_SSL_EMAIL     Let's Encrypt email (default: " << settings.placeholderContact
      << ")\n";
}

}  // namespace

std::string siteFileName(std::string_view site) {
  std::string name(site);
  // The test is on the exact ending, so "shop.CONF" becomes "shop.CONF.conf".
  if (!name.ends_with(".conf")) name.append(".conf");
  return name;
}

int runCommand(const std::vector<std::string>& args, const Settings& settings, std::ostream& out) {
  int status = 0;
  const Command* command = nullptr;
  for (const Command& candidate : kCommands) {
    // args is tested first because front() on an empty vector is undefined. The words in the table
    // differ, so at most one entry matches.
    if (!args.empty() && candidate.word == args.front()) command = &candidate;
  }
  // The order of these branches matters: a found command proves that args is not empty, which
  // subspan(1) needs. "enable" alone leaves 0 words where 1 is required, so it prints its usage
  // line before anything reads rest[0].
  if (!command) {
    printUsage(settings, out);
  } else if (const CommandArgs rest = CommandArgs(args).subspan(1);
             rest.size() < command->requiredArgs) {
    out << command->usage << "\n";
  } else if (!command->nameKind.empty() && !rest.empty() && !isPlainName(rest[0])) {
    // A refused name may contain control bytes, so it is printed through visibleText() and not as
    // it came.
    out << "❌ Invalid " << command->nameKind << ": " << visibleText(rest[0]) << "\n";
    // "check a/b" ends with 1 here, "enable a/b" with 0.
    status = command->refusedStatus;
  } else {
    status = command->run(rest, settings, out);
  }
  out.flush();
  return status;
}

}  // namespace tc
