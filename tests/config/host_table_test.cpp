#include "config/host_table.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "config/temp_dir.hpp"

namespace tc {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;
using testing::TempDir;

// The process log's "YYYY/MM/DD HH:MM:SS " stamp, "d" standing for any digit.
constexpr std::string_view kStampShape = "dddd/dd/dd dd:dd:dd ";

bool hasStamp(std::string_view line) {
  if (line.size() < kStampShape.size()) return false;
  for (std::size_t i = 0; i < kStampShape.size(); ++i) {
    const char want = kStampShape[i];
    const bool ok = want == 'd' ? (line[i] >= '0' && line[i] <= '9') : line[i] == want;
    if (!ok) return false;
  }
  return true;
}

// Messages of the captured process log, each line checked for its stamp and stripped of it.
std::vector<std::string> logMessages(const std::string& captured) {
  std::vector<std::string> messages;
  std::istringstream in(captured);
  for (std::string line; std::getline(in, line);) {
    if (!hasStamp(line)) {
      ADD_FAILURE() << "no time stamp: " << line;
      continue;
    }
    messages.push_back(line.substr(kStampShape.size()));
  }
  return messages;
}

class HostTableTest : public ::testing::Test {
 protected:
  HostTableTest() {
    settings.SitesAvailableDir = (root.path() / "sites-available").string();
    settings.SitesEnabledDir = (root.path() / "sites-enabled").string();
    fs::create_directories(settings.SitesAvailableDir);
    fs::create_directories(settings.SitesEnabledDir);
  }

  // Writes a site into sites-available and enables it with a link, as the operator does.
  void enable(const std::string& name, const std::string& content) {
    std::string target = root.write("sites-available/" + name, content);
    fs::create_symlink(target, fs::path(settings.SitesEnabledDir) / name);
  }

  // Loads the table and returns the log messages it wrote; with logged, as the server does.
  std::vector<std::string> load(LoggedProblems* logged = nullptr) {
    ::testing::internal::CaptureStderr();
    table = loadConfigs(settings, logged);
    return logMessages(::testing::internal::GetCapturedStderr());
  }

  std::string enabledPath(const std::string& name) const {
    return (fs::path(settings.SitesEnabledDir) / name).string();
  }

  TempDir root;
  Settings settings;
  HostTablePtr table;
};

TEST_F(HostTableTest, LastSortedFileWinsAndEveryFileLogs) {
  enable("b.conf", "server_name same.test b-only.test\nerror_page /from-b\n");
  enable("a.conf", "server_name a-only.test same.test\nerror_page /from-a\n");

  EXPECT_EQ(load(), (Lines{"[Proxy] Loaded: a-only.test", "[Proxy] Loaded: same.test",
                           "[Proxy] Loaded: same.test", "[Proxy] Loaded: b-only.test"}));
  ASSERT_EQ(table->size(), 3u);
  EXPECT_EQ(table->at("same.test")->ErrorPageDir, "/from-b");
  EXPECT_EQ(table->at("a-only.test")->ErrorPageDir, "/from-a");
  // All names of one file share one record.
  EXPECT_EQ(table->at("same.test"), table->at("b-only.test"));
}

TEST_F(HostTableTest, NameRepeatedInOneFileIsStoredOnceAndLoggedTwice) {
  enable("site.conf", "server_name twice.test twice.test\n");
  EXPECT_EQ(load(), (Lines{"[Proxy] Loaded: twice.test", "[Proxy] Loaded: twice.test"}));
  EXPECT_EQ(table->size(), 1u);
}

TEST_F(HostTableTest, NamesAreFoldedToLowerCase) {
  enable("shop.conf", "server_name Shop.TEST www.shop.test\n");
  EXPECT_EQ(load(), (Lines{"[Proxy] Loaded: shop.test", "[Proxy] Loaded: www.shop.test"}));
  ASSERT_EQ(table->count("shop.test"), 1u);
  EXPECT_EQ(table->count("Shop.TEST"), 0u);
  // The record itself keeps the names as written.
  EXPECT_EQ(table->at("shop.test")->ServerNames, (Lines{"Shop.TEST", "www.shop.test"}));
}

TEST_F(HostTableTest, OnlyConfNamesAreLoaded) {
  enable("upper.CONF", "server_name upper.test\n");
  enable("backup.conf.bak", "server_name backup.test\n");
  enable(".hidden.conf", "server_name hidden.test\n");
  enable("plain.conf", "server_name plain.test\n");
  root.write("sites-enabled/sub/nested.conf", "server_name nested.test\n");

  EXPECT_EQ(load(), (Lines{"[Proxy] Loaded: hidden.test", "[Proxy] Loaded: plain.test"}));
  EXPECT_EQ(table->size(), 2u);
}

TEST_F(HostTableTest, DanglingLinkLogsItsPathAndOthersStillLoad) {
  enable("gone.conf", "server_name gone.test\n");
  enable("kept.conf", "server_name kept.test\n");
  fs::remove(fs::path(settings.SitesAvailableDir) / "gone.conf");

  const std::string link = enabledPath("gone.conf");
  const std::vector<std::string> expected = {
      "[Proxy] Error parsing " + link + ": open " + link + ": No such file or directory",
      "[Proxy] Loaded: kept.test"};
  EXPECT_EQ(load(), expected);
  EXPECT_EQ(table->size(), 1u);
  // Every reload reports it again.
  EXPECT_EQ(load(), expected);
}

TEST_F(HostTableTest, SiteWithoutNamesIsDroppedSilently) {
  enable("nameless.conf", "location / {\nproxy http://127.0.0.1:1\n}\n");
  EXPECT_EQ(load(), Lines{});
  ASSERT_NE(table, nullptr);
  EXPECT_TRUE(table->empty());
}

TEST_F(HostTableTest, MissingDirectoryGivesEmptyTableQuietly) {
  settings.SitesEnabledDir = (root.path() / "no-such-dir").string();
  EXPECT_EQ(load(), Lines{});
  ASSERT_NE(table, nullptr);
  EXPECT_TRUE(table->empty());
  EXPECT_EQ(listConfFiles(root.write("a-file", "")), Lines{});
}

TEST_F(HostTableTest, ProblemsAreLoggedOncePerFileVersion) {
  LoggedProblems logged;
  enable("a.conf", "server_name a.test\nlocation / {\n  proxy http://127.0.0.1:1\n  cache 5m\n}\n");
  const std::string a = enabledPath("a.conf");
  const std::string cache =
      "[Proxy] " + a + ":4: error: cache: \"5m\" is not a number and reads as 0 (no caching)";
  EXPECT_EQ(load(&logged), (Lines{"[Proxy] Loaded: a.test", cache}));
  // The periodic reload of the same file: the names again, the problem not.
  EXPECT_EQ(load(&logged), (Lines{"[Proxy] Loaded: a.test"}));

  // Another enabled file that takes a.test: its problems and the new one of a.conf, once.
  enable("b.conf", "server_name A.test\nlisten 80\n");
  const std::string b = enabledPath("b.conf");
  const Lines shared = {
      "[Proxy] Loaded: a.test",
      "[Proxy] " + a + ":1: error: server name \"a.test\" is also declared in " + b + ":1; " + b +
          " serves it (the file loaded last wins)",
      "[Proxy] Loaded: a.test",
      "[Proxy] " + b + ":1: error: server name \"a.test\" is also declared in " + a +
          ":1; this file serves it (the file loaded last wins)",
      "[Proxy] " + b + ":2: error: unknown directive \"listen\"",
  };
  EXPECT_EQ(load(&logged), shared);
  EXPECT_EQ(load(&logged), (Lines{"[Proxy] Loaded: a.test", "[Proxy] Loaded: a.test"}));

  // A changed file reports all its problems again, the same ones included.
  root.write("sites-available/b.conf", "server_name A.test\nlisten 80\n# edited\n");
  EXPECT_EQ(load(&logged), (Lines{shared[0], shared[2], shared[3], shared[4]}));
  // So does a file that was disabled and enabled again.
  fs::remove(b);
  EXPECT_EQ(load(&logged), (Lines{"[Proxy] Loaded: a.test"}));
  fs::create_symlink(fs::path(settings.SitesAvailableDir) / "b.conf", b);
  EXPECT_EQ(load(&logged), (Lines{shared[0], shared[2], shared[3], shared[4]}));

  // Without the memory (and without checks) only the names are logged.
  EXPECT_EQ(load(), (Lines{"[Proxy] Loaded: a.test", "[Proxy] Loaded: a.test"}));
}

TEST_F(HostTableTest, ListingIsSortedByBytes) {
  for (const char* name : {"b.conf", "a.conf", "a-b.conf", "B.conf", "\xC3\xA9.conf", "z.conf"}) {
    root.write(std::string("sites-enabled/") + name, "");
  }
  EXPECT_EQ(listConfFiles(settings.SitesEnabledDir),
            (Lines{"B.conf", "a-b.conf", "a.conf", "b.conf", "z.conf", "\xC3\xA9.conf"}));
}

}  // namespace
}  // namespace tc
