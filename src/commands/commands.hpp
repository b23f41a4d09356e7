#pragma once
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.hpp"

namespace tc {

// Runs one management command. args are the words after the program name, the command word
// first. Everything, failures included, is printed to out; the result is the process exit
// status: 0, except 1 when "check" found an error.
int runCommand(const std::vector<std::string>& args, const Settings& settings, std::ostream& out);

// The site file named by a command argument: the argument itself when it ends in ".conf"
// (case-sensitive), else the argument with ".conf" appended.
std::string siteFileName(std::string_view site);

}  // namespace tc
