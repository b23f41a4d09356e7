#pragma once
#include <string>

#include "util/os_file.hpp"

namespace tc {

// Settings of the dashboard heartbeat, kept in the dashboard file.
struct DashboardConfig {
  bool Enabled = false;
  std::string APIUrl;
  std::string APIKey;
  std::string InstanceID;

  bool operator==(const DashboardConfig&) const = default;
};

// The dashboard file's text: an indented JSON object with the keys "enabled", "api_url",
// "api_key" and "instance_id" in that order, without a final line feed.
std::string encodeDashboardFile(const DashboardConfig& config);

// Reads the dashboard file. Keys match their field exactly or up to letter case, unknown keys are
// ignored, a value of the wrong type leaves its field alone, and a file that is missing or not
// well-formed JSON yields the zero (disabled) settings.
DashboardConfig loadDashboardConfig(const std::string& path);

// Writes the dashboard file readable by its owner only (it holds the API key).
[[nodiscard]] OsError saveDashboardConfig(const std::string& path, const DashboardConfig& config);

}  // namespace tc
