#pragma once
#include <ostream>
#include <string_view>
#include <vector>

#include "config/settings.hpp"
#include "config/site_check.hpp"

namespace tc {

// The enabled sites, checked together in the order the server loads them, shared host names
// included.
std::vector<CheckedSite> checkEnabledSites(const Settings& settings);

// The site file of a site argument (in SitesAvailableDir), checked as it will stand once
// enabled: beside the other enabled sites, at its place in their order.
CheckedSite checkSiteToEnable(const Settings& settings, std::string_view site);

struct ProblemCounts {
  std::size_t errors = 0;
  std::size_t warnings = 0;
};

// Prints one "<file>:<line>: <message>" line per problem, or "❌ <error>" for a file that did
// not open (counted as an error).
ProblemCounts printProblems(const CheckedSite& site, std::ostream& out);

}  // namespace tc
