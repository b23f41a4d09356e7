#include "config/host_table.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "config/site_check.hpp"
#include "util/process_log.hpp"

namespace tc {
namespace {

// The version of the file path names (links followed).
FileVersion fileVersion(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::int64_t>(st.st_size),
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

}  // namespace

// Requests are looked up by their lower-cased Host value, so the keys are folded the same way;
// a site file that writes Shop.Test is then served for shop.test.
std::string foldHostName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::vector<std::vector<std::string>> LoggedProblems::unlogged(
    const std::vector<FileProblems>& batch) {
  std::vector<std::vector<std::string>> fresh(batch.size());
  std::map<std::string, Logged> next;
  std::lock_guard lock(mu_);
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const FileProblems& file = batch[i];
    Logged& entry = next[file.path];
    if (auto it = logged_.find(file.path);
        it != logged_.end() && it->second.version == file.version) {
      entry = std::move(it->second);
    }
    entry.version = file.version;
    for (const std::string& line : file.lines) {
      if (entry.lines.insert(line).second) fresh[i].push_back(line);
    }
  }
  logged_ = std::move(next);
  return fresh;
}

std::vector<std::string> listConfFiles(const std::string& dir) {
  namespace fs = std::filesystem;
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // An error part-way through ends the listing; what was read so far still counts.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.ends_with(".conf")) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

void prepareUpstreams(VHost& vhost) {
  for (Location& loc : vhost.Locations) {
    loc.UpstreamTargets.clear();
    for (const std::string& address : loc.Upstreams)
      loc.UpstreamTargets.push_back(http::upstreamTarget(address));
  }
}

HostTablePtr loadConfigs(const Settings& settings, LoggedProblems* logged) {
  // Files are read and checked first, outside any lock: shared names need every file.
  std::vector<CheckedSite> sites;
  std::vector<LoggedProblems::FileProblems> batch;
  for (const std::string& name : listConfFiles(settings.SitesEnabledDir)) {
    std::string path = joinPath(settings.SitesEnabledDir, name);
    if (!logged) {
      sites.push_back({path, parseConfig(path), {}, {}});
      continue;
    }
    // The version is taken before the reading, so an edit in between is seen as new next time.
    batch.push_back({path, fileVersion(path), {}});
    sites.push_back(checkSite(std::move(path)));
  }
  std::vector<std::vector<std::string>> fresh(sites.size());
  if (logged) {
    checkSharedNames(sites);
    for (std::size_t i = 0; i < sites.size(); ++i) {
      for (const SiteProblem& problem : sites[i].problems) {
        batch[i].lines.push_back(problemLine(sites[i], problem));
      }
    }
    fresh = logged->unlogged(batch);
  }

  auto table = std::make_shared<HostTable>();
  for (std::size_t i = 0; i < sites.size(); ++i) {
    const CheckedSite& site = sites[i];
    if (!site.parsed) {
      logf("[Proxy] Error parsing %s: %s", site.path.c_str(), site.parsed.error.c_str());
      continue;
    }
    prepareUpstreams(*site.parsed.vhost);
    for (const std::string& serverName : site.parsed.vhost->ServerNames) {
      auto stored = table->insert_or_assign(foldHostName(serverName), site.parsed.vhost).first;
      logf("[Proxy] Loaded: %s", stored->first.c_str());
    }
    for (const std::string& line : fresh[i]) logf("[Proxy] %s", line.c_str());
  }
  return table;
}

}  // namespace tc
