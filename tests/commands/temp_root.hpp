/*
 * Gives a test its own directory under the system's temporary one, with a Settings object whose
 * paths point into it. Construction makes only the root itself; write adds missing parent
 * directories when a file needs them. The file helpers are static and take full paths, so callers
 * build these from path() or settings().
 */
#pragma once
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "config/settings.hpp"

namespace tc::testing {

// A private directory tree standing in for the system paths, removed at the end of the test.
class TempRoot {
 public:
  TempRoot() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tc-cmd-XXXXXX").string();
    // mkdtemp fills in the X characters in place, so path_ can only be taken from the buffer
    // afterwards.
    if (!::mkdtemp(pattern.data())) std::abort();
    path_ = pattern;
    settings_.ConfigRoot = path_ + "/etc";
    settings_.SitesAvailableDir = path_ + "/etc/sites-available";
    settings_.SitesEnabledDir = path_ + "/etc/sites-enabled";
    settings_.CertDir = path_ + "/etc/certs";
    settings_.DashboardFile = path_ + "/etc/dashboard.json";
    settings_.LogDir = path_ + "/log";
    settings_.PidFile = path_ + "/run/tc-proxy.pid";
  }
  // Two copies would share one path, and the first destroyed would delete the other's tree.
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;
  ~TempRoot() {
    std::error_code ec;
    // The error_code overload reports failure without throwing, and the result is ignored.
    std::filesystem::remove_all(path_, ec);
  }

  const std::string& path() const { return path_; }
  const Settings& settings() const { return settings_; }

  static void write(const std::string& file, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    std::ofstream(file, std::ios::binary) << text;
  }
  // A file that cannot be opened reads as an empty string.
  static std::string read(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::string path_;
  Settings settings_;
};

// text with every occurrence of from replaced by to.
inline std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so replacing "a" with "aa" ends after one pass.
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace tc::testing
