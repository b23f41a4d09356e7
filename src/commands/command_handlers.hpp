#pragma once
#include <ostream>
#include <span>
#include <string>

#include "config/settings.hpp"

namespace tc {

// The arguments after the command word; each handler is only called with at least as many as
// its command requires. Each returns the process exit status.
using CommandArgs = std::span<const std::string>;

// Site files: list, enable, disable, create, test, status.
int listSites(CommandArgs args, const Settings& settings, std::ostream& out);
int enableSite(CommandArgs args, const Settings& settings, std::ostream& out);
int disableSite(CommandArgs args, const Settings& settings, std::ostream& out);
int createSite(CommandArgs args, const Settings& settings, std::ostream& out);
int testSite(CommandArgs args, const Settings& settings, std::ostream& out);
int showStatus(CommandArgs args, const Settings& settings, std::ostream& out);

// Site files checked for problems: check [site]; 1 when an error was found.
int checkSites(CommandArgs args, const Settings& settings, std::ostream& out);

// Certificates of the enabled sites' names and what the server is doing about them.
int listCertificates(CommandArgs args, const Settings& settings, std::ostream& out);

// The running server and its files: reload, logs, dashboard.
int reloadServer(CommandArgs args, const Settings& settings, std::ostream& out);
int showLogs(CommandArgs args, const Settings& settings, std::ostream& out);
int configureDashboard(CommandArgs args, const Settings& settings, std::ostream& out);

}  // namespace tc
