#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/settings.hpp"
#include "config/vhost.hpp"
#include "util/string_map.hpp"

namespace tc {

// Host name (lower case) -> site. Built whole by loadConfigs and never edited afterwards.
using HostTable = StringMap<VHostPtr>;  // searched with a string_view: no key is built
using HostTablePtr = std::shared_ptr<const HostTable>;

// One version of a file: device, inode, size and modification time; a file that is edited or
// replaced gets another. All zero when the file cannot be examined.
struct FileVersion {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t mtimeNs = 0;
  bool operator==(const FileVersion&) const = default;
};

// The site-file problems the server has logged, by enabled file and version of that file, so
// that the reload every 30 seconds logs each problem once per version of a file.
class LoggedProblems {
 public:
  struct FileProblems {
    std::string path;
    FileVersion version;
    std::vector<std::string> lines;
  };

  // Of each file's lines, those not logged yet for that version of the file, in order. They
  // count as logged from now on; files missing from the batch (no longer enabled) are forgotten.
  std::vector<std::vector<std::string>> unlogged(const std::vector<FileProblems>& batch);

 private:
  struct Logged {
    FileVersion version;
    std::set<std::string> lines;
  };
  std::mutex mu_;
  std::map<std::string, Logged> logged_;
};

// Parses every "*.conf" entry of SitesEnabledDir in byte order of the names; logs
// "[Proxy] Loaded: %s" per name and "[Proxy] Error parsing %s: %v" per failed file. With
// logged, the files are also checked, and each problem not yet logged for the file's version
// is logged as "[Proxy] <file>:<line>: <message>" after the file's names.
HostTablePtr loadConfigs(const Settings& settings, LoggedProblems* logged = nullptr);

// Parses each location's upstream addresses once, for the forwarder (done by loadConfigs).
void prepareUpstreams(VHost& vhost);

// "*.conf" entry names of a directory (not subdirectories' contents), sorted by bytes.
// A missing or unreadable directory gives none.
std::vector<std::string> listConfFiles(const std::string& dir);

// A host name as the table keys it: ASCII letters in lower case.
std::string foldHostName(std::string_view name);

}  // namespace tc
