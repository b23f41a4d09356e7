// The commands that reach the running server or its files: reload, logs, dashboard.
#include <signal.h>

#include <charconv>
#include <vector>

#include "commands/command_handlers.hpp"
#include "commands/command_support.hpp"
#include "commands/server_process.hpp"
#include "commands/site_checks.hpp"
#include "config/site_parser.hpp"
#include "ops/dashboard_config.hpp"
#include "util/os_file.hpp"

namespace tc {

namespace {

constexpr std::int64_t kDefaultLogLines = 50;

// A process id is a positive decimal number; anything else (0 and negatives would signal whole
// process groups) is refused.
bool parsePid(std::string_view text, pid_t& pid) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  return ec == std::errc() && end == text.data() + text.size() && pid > 0;
}

// Sends the hangup signal to the server named in the pid file.
void sendHangup(const Settings& settings, std::ostream& out) {
  const FileText pidFile = readWholeFile(settings.PidFile);
  if (!pidFile.error.empty()) {
    out << "Run: pkill -HUP -f tc-proxy\n";
    return;
  }
  const std::string_view pidText = trimSpace(pidFile.data);
  pid_t pid = 0;
  if (!parsePid(pidText, pid)) {
    out << "❌ Invalid pid in " << settings.PidFile << "\n";
    return;
  }
  // A stale pid file may name a process that has since been reused by another program, which
  // the hangup signal would end: only a tc-proxy is signalled.
  const ServerSignal sent = signalServer(pid, SIGHUP);
  switch (sent.outcome) {
    case ServerSignal::Outcome::sent:
      out << "✓ Sent SIGHUP to PID " << pidText << "\n";
      break;
    case ServerSignal::Outcome::notRunning:
      out << "❌ PID " << pidText << " is not running (stale " << settings.PidFile << ")\n";
      break;
    case ServerSignal::Outcome::otherProgram:
      out << "❌ PID " << pidText << " is " << visibleText(sent.program)
          << ", not tc-proxy: no signal sent\n";
      break;
    case ServerSignal::Outcome::failed:
      out << "❌ " << errnoText(sent.err) << "\n";
      break;
  }
}

}  // namespace

int reloadServer(CommandArgs, const Settings& settings, std::ostream& out) {
  sendHangup(settings, out);
  // The server also reloads by itself every 30 seconds, so the problems are shown whether or
  // not the signal went out.
  for (const CheckedSite& site : checkEnabledSites(settings)) printProblems(site, out);
  return 0;
}

int showLogs(CommandArgs args, const Settings& settings, std::ostream& out) {
  const std::string& domain = args[0];
  const std::int64_t count = args.size() > 1 ? parseNumber(args[1]) : kDefaultLogLines;
  const FileText log = readWholeFile(joinPath(settings.LogDir, domain + ".log"));
  if (!log.error.empty()) {
    out << "❌ No logs for " << domain << "\n";
    return 0;
  }
  if (count <= 0) return 0;  // a negative count prints nothing, like 0

  std::vector<std::string_view> lines;
  const std::string_view text = trimSpace(log.data);
  for (std::size_t pos = 0;;) {
    const std::size_t nl = text.find('\n', pos);
    lines.push_back(text.substr(pos, nl == std::string_view::npos ? nl : nl - pos));
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  const auto wanted = static_cast<std::uint64_t>(count);
  const std::size_t first = wanted >= lines.size() ? 0 : lines.size() - wanted;
  for (std::size_t i = first; i < lines.size(); ++i) out << lines[i] << "\n";
  return 0;
}

int configureDashboard(CommandArgs args, const Settings& settings, std::ostream& out) {
  DashboardConfig config;
  config.Enabled = true;
  config.APIUrl = args[0];
  config.APIKey = args[1];
  config.InstanceID = args[2];
  if (OsError err = makeDirectories(settings.ConfigRoot, 0755); !err.empty()) {
    out << "❌ " << err << "\n";
    return 0;
  }
  if (OsError err = saveDashboardConfig(settings.DashboardFile, config); !err.empty()) {
    out << "❌ " << err << "\n";
    return 0;
  }
  out << "✓ Dashboard sync configured: " << config.APIUrl << "\n";
  return 0;
}

}  // namespace tc
