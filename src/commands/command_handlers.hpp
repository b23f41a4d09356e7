#pragma once
#include <ostream>
#include <span>
#include <string>

#include "config/settings.hpp"

namespace tc {

// The arguments after the command word; each handler is only called with at least as many as
// its command requires.
using CommandArgs = std::span<const std::string>;

// Site files: list, enable, disable, create, test, status.
void listSites(CommandArgs args, const Settings& settings, std::ostream& out);
void enableSite(CommandArgs args, const Settings& settings, std::ostream& out);
void disableSite(CommandArgs args, const Settings& settings, std::ostream& out);
void createSite(CommandArgs args, const Settings& settings, std::ostream& out);
void testSite(CommandArgs args, const Settings& settings, std::ostream& out);
void showStatus(CommandArgs args, const Settings& settings, std::ostream& out);

// The running server and its files: reload, logs, dashboard.
void reloadServer(CommandArgs args, const Settings& settings, std::ostream& out);
void showLogs(CommandArgs args, const Settings& settings, std::ostream& out);
void configureDashboard(CommandArgs args, const Settings& settings, std::ostream& out);

}  // namespace tc
