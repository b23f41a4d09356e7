#include "commands/commands.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <map>
#include <sstream>

#include "commands/temp_root.hpp"

namespace tc {
namespace {

namespace fs = std::filesystem;
using testing::replaceAll;
using testing::TempRoot;

constexpr const char* kShopSite =
    "server_name shop.test www.shop.test\n"
    "ssl on\n"
    "redirect_http on\n"
    "\n"
    "location / {\n"
    "    proxy http://127.0.0.1:8080\n"
    "    websocket on\n"
    "}\n";

std::string run(const std::vector<std::string>& args, const Settings& settings) {
  std::ostringstream out;
  EXPECT_EQ(runCommand(args, settings, out), 0);
  return out.str();
}

// "line a\n" to "line b\n".
std::string logLines(int a, int b) {
  std::string out;
  for (int i = a; i <= b; ++i) out += "line " + std::to_string(i) + "\n";
  return out;
}

std::string usageText(std::string_view configDir, std::string_view logDir) {
  std::string text =
      "TallowCrest Proxy v4.0.0\n"
      "\n"
      "Usage: tc-proxy <command> [args]\n"
      "\n"
      "Commands:\n"
      "  list                       List all sites\n"
      "  enable <site>              Enable a site\n"
      "  disable <site>             Disable a site\n"
      "  create <domain> <target>   Create a new site config\n"
      "  test <site>                Validate a site config\n"
      "  check [site]               Report problems in site configs (exit 1 on errors)\n"
      "  status                     Show proxy status\n"
      "  certs                      Show the certificates of all names\n"
      "  reload                     Reload configs (SIGHUP)\n"
      "  logs <domain> [n]          Show last N log lines\n"
      "  dashboard <url> <key> <id> Configure TallowCrest dashboard sync\n"
      "\n"
      "Config: {config}\n"
      "Logs:   {logs}\n"
      "\n"
      "Environment variables:\n"
      "  TC_PROXY_TOKEN   Stats API token (default: relay-console-ticket)\n"
      "  TC_SSL_EMAIL     Let's Encrypt email (default: admin@localhost)\n";
  text = replaceAll(text, "{config}", configDir);
  return replaceAll(text, "{logs}", logDir);
}

// A line as the server stores a request for a path holding a quote and a line feed.
constexpr const char* kEscapedLogLine =
    "2024-03-05 07:08:09 [203.0.113.7] \"GET /a\\x22b\\x0Ac\" 200 5 0.100ms";

// A populated tree: four available sites (one a dot file) beside a non-site file; enabled are a
// link to blog.conf, a dangling link and a plain file; three access logs.
struct World {
  World() {
    const Settings& s = root.settings();
    TempRoot::write(s.SitesAvailableDir + "/shop.conf", kShopSite);
    TempRoot::write(s.SitesAvailableDir + "/blog.conf",
                    "server_name blog.test\nlocation / {\n    static /srv/blog\n}\n"
                    "location /api {\n    proxy http://127.0.0.1:9000\n}\n");
    TempRoot::write(s.SitesAvailableDir + "/empty.conf", "");
    TempRoot::write(s.SitesAvailableDir + "/.hidden.conf", "");
    TempRoot::write(s.SitesAvailableDir + "/notes.txt", "");
    fs::create_directories(s.SitesEnabledDir);
    fs::create_symlink(s.SitesAvailableDir + "/blog.conf", s.SitesEnabledDir + "/blog.conf");
    fs::create_symlink(s.SitesAvailableDir + "/gone.conf", s.SitesEnabledDir + "/orphan.conf");
    TempRoot::write(s.SitesEnabledDir + "/stray.conf", "server_name stray.test\n");
    TempRoot::write(s.LogDir + "/shop.test.log", logLines(1, 60) + "\n\n");
    TempRoot::write(s.LogDir + "/empty.test.log", "");
    TempRoot::write(s.LogDir + "/crlf.test.log", "a\r\nb\r\n");
    TempRoot::write(s.LogDir + "/escaped.test.log", kEscapedLogLine + std::string("\n"));
  }
  const Settings& settings() const { return root.settings(); }
  std::string path(std::string_view rel) const { return root.path() + "/" + std::string(rel); }

  TempRoot root;
};

struct CommandCase {
  std::vector<std::string> args;
  std::string expected;  // "{root}" stands for the temporary root
};

TEST(Commands, PrintExactOutput) {
  const std::string usage = usageText("{root}/etc/sites-available/", "{root}/log/");
  const CommandCase cases[] = {
      // Dispatch: exact, case-sensitive words; missing arguments give the one-line usage.
      {{"LIST"}, usage},
      {{""}, usage},
      {{"--help"}, usage},
      {{"enable"}, "Usage: tc-proxy enable <site>\n"},
      {{"disable"}, "Usage: tc-proxy disable <site>\n"},
      {{"create", "x.test"}, "Usage: tc-proxy create <domain> <target>\n"},
      {{"test"}, "Usage: tc-proxy test <site>\n"},
      {{"logs"}, "Usage: tc-proxy logs <domain> [lines]\n"},
      {{"dashboard", "http://d", "key"},
       "Usage: tc-proxy dashboard <api_url> <api_key> <instance_id>\n"},

      {{"list"},
       "Sites (4 available, 3 enabled):\n  ○ .hidden.conf\n  ✓ blog.conf\n  ○ empty.conf\n"
       "  ○ shop.conf\n"},
      {{"list", "ignored"},
       "Sites (4 available, 3 enabled):\n  ○ .hidden.conf\n  ✓ blog.conf\n  ○ empty.conf\n"
       "  ○ shop.conf\n"},
      // The dangling link counts but gets no line.
      {{"status"}, "TallowCrest Proxy v4.0.0 — 3 sites\n  🌐 blog.test\n  🌐 stray.test\n"},

      {{"test", "shop"}, "✓ Valid — shop.test, www.shop.test | SSL: true | Locations: 1\n"},
      {{"test", "blog.conf"}, "✓ Valid — blog.test | SSL: false | Locations: 2\n"},
      {{"test", "empty"}, "✓ Valid —  | SSL: false | Locations: 0\n"},
      {{"test", "stray"},
       "❌ open {root}/etc/sites-available/stray.conf: No such file or directory\n"},

      {{"enable", "shop"}, "✓ Enabled: shop\n"},
      {{"enable", "shop.conf"}, "✓ Enabled: shop.conf\n"},
      // After the specified line, the problems the check finds in the site.
      {{"enable", "blog"},
       "✓ Enabled: blog\n{root}/etc/sites-available/blog.conf:3: warning: static directory "
       "\"/srv/blog\" does not exist\n"},
      {{"enable", "Shop.CONF"}, "❌ Not found: {root}/etc/sites-available/Shop.CONF.conf\n"},
      {{"enable", "missing"}, "❌ Not found: {root}/etc/sites-available/missing.conf\n"},

      {{"disable", "shop"},
       "❌ remove {root}/etc/sites-enabled/shop.conf: No such file or directory\n"},
      {{"disable", "stray"}, "✓ Disabled: stray\n"},
      {{"disable", "orphan.conf"}, "✓ Disabled: orphan.conf\n"},

      {{"create", "new.test", "http://127.0.0.1:3000"},
       "✓ Created: new.test.conf\n  Run: tc-proxy enable new.test\n"},
      {{"create", "shop.conf", "t"},
       "✓ Created: shop.conf.conf\n  Run: tc-proxy enable shop.conf\n"},

      {{"logs", "shop.test"}, logLines(11, 60)},
      {{"logs", "shop.test", "+5"}, logLines(56, 60)},
      {{"logs", "shop.test", "1"}, logLines(60, 60)},
      {{"logs", "shop.test", "60"}, logLines(1, 60)},
      {{"logs", "shop.test", "99999999999999999999999"}, logLines(1, 60)},
      {{"logs", "shop.test", "0"}, ""},
      {{"logs", "shop.test", "abc"}, ""},
      {{"logs", "shop.test", ""}, ""},
      {{"logs", "shop.test", " 5"}, ""},
      {{"logs", "shop.test", "-3"}, ""},
      {{"logs", "shop.test", "-99999999999999999999999"}, ""},
      {{"logs", "empty.test"}, "\n"},
      {{"logs", "crlf.test"}, "a\r\nb\n"},
      {{"logs", "Shop.test"}, "❌ No logs for Shop.test\n"},
      {{"logs", "escaped.test"}, kEscapedLogLine + std::string("\n")},  // as stored

      // After the specified line, the problems of every enabled site.
      {{"reload"},
       "Run: pkill -HUP -f tc-proxy\n"
       "{root}/etc/sites-enabled/blog.conf:3: warning: static directory \"/srv/blog\" does not "
       "exist\n"
       "❌ open {root}/etc/sites-enabled/orphan.conf: No such file or directory\n"},
  };
  for (const CommandCase& c : cases) {
    const World world;  // every case starts from the same tree
    std::string line;
    for (const std::string& a : c.args) line += "[" + a + "]";
    EXPECT_EQ(run(c.args, world.settings()), replaceAll(c.expected, "{root}", world.root.path()))
        << "command line: " << line;
  }
}

TEST(Commands, TestShowsSkippedHeaderLines) {
  const TempRoot root;
  const Settings& s = root.settings();
  TempRoot::write(s.SitesAvailableDir + "/h.conf",
                  "server_name h.test\nlocation / {\n  add_header X:Y v\n  add_header X-A a\rb\n"
                  "  add_header X-Ok fine\n}\n");
  EXPECT_EQ(run({"test", "h"}, s),
            "✓ Valid — h.test | SSL: false | Locations: 1\n"
            "  ❌ Line 3 skipped (invalid header name): add_header X:Y v\n"
            "  ❌ Line 4 skipped (invalid header value): add_header X-A a\\x0Db\n");
}

TEST(Commands, DefaultUsageNamesTheSystemPaths) {
  EXPECT_EQ(run({"help"}, Settings{}),
            usageText("/etc/tallowcrest-proxy/sites-available/", "/var/log/tallowcrest-proxy/"));
}

TEST(Commands, MissingDirectoriesCountAsEmpty) {
  const TempRoot root;
  EXPECT_EQ(run({"list"}, root.settings()), "Sites (0 available, 0 enabled):\n");
  EXPECT_EQ(run({"status"}, root.settings()), "TallowCrest Proxy v4.0.0 — 0 sites\n");
}

mode_t currentUmask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

TEST(Commands, SiteLifecycle) {
  const World world;
  const Settings& s = world.settings();
  const std::string available = s.SitesAvailableDir + "/cart.test.conf";
  const std::string enabled = s.SitesEnabledDir + "/cart.test.conf";

  run({"create", "cart.test", "http://127.0.0.1:7000"}, s);
  EXPECT_EQ(TempRoot::read(available),
            "server_name cart.test www.cart.test\nssl on\nredirect_http on\n\nlocation / {\n"
            "    proxy http://127.0.0.1:7000\n    websocket on\n}\n");
  EXPECT_EQ(fs::status(available).permissions(), static_cast<fs::perms>(0644 & ~currentUmask()));
  EXPECT_FALSE(fs::exists(fs::symlink_status(enabled)));  // created, not enabled

  EXPECT_EQ(run({"enable", "cart.test"}, s), "✓ Enabled: cart.test\n");
  ASSERT_TRUE(fs::is_symlink(enabled));
  EXPECT_EQ(fs::read_symlink(enabled), available);
  // Enabling again replaces the link, also when something else stood in its place.
  fs::remove(enabled);
  TempRoot::write(enabled, "stale");
  EXPECT_EQ(run({"enable", "cart.test.conf"}, s), "✓ Enabled: cart.test.conf\n");
  EXPECT_EQ(fs::read_symlink(enabled), available);
  EXPECT_EQ(run({"status"}, s),
            "TallowCrest Proxy v4.0.0 — 4 sites\n  🌐 blog.test\n  🌐 cart.test, www.cart.test\n"
            "  🌐 stray.test\n");

  EXPECT_EQ(run({"disable", "cart.test"}, s), "✓ Disabled: cart.test\n");
  EXPECT_FALSE(fs::exists(fs::symlink_status(enabled)));
  EXPECT_EQ(run({"disable", "cart.test"}, s),
            "❌ remove " + enabled + ": No such file or directory\n");

  // create overwrites without asking; a ".conf" argument keeps its name in the template.
  run({"create", "cart.test.conf", "http://127.0.0.1:7001"}, s);
  EXPECT_TRUE(TempRoot::read(available).starts_with(
      "server_name cart.test.conf www.cart.test.conf\nssl on\n"));
}

TEST(Commands, FileErrorsNameOperationPathAndReason) {
  const TempRoot root;
  const Settings& s = root.settings();
  const std::string available = s.SitesAvailableDir + "/a.conf";
  TempRoot::write(available, "server_name a.test\n");
  // A directory that is not empty where the link goes: it stays, and the link cannot be made.
  fs::create_directories(s.SitesEnabledDir + "/a.conf/x");
  EXPECT_EQ(run({"enable", "a"}, s), "❌ symlink " + available + " " + s.SitesEnabledDir +
                                         "/a.conf: File exists\n");
  fs::create_directories(s.SitesAvailableDir + "/b.conf");
  EXPECT_EQ(run({"create", "b", "t"}, s),
            "❌ open " + s.SitesAvailableDir + "/b.conf: Is a directory\n");
  // A link whose target is gone is not a site file.
  fs::create_directories(s.SitesAvailableDir);
  fs::create_symlink(root.path() + "/nowhere.conf", s.SitesAvailableDir + "/c.conf");
  EXPECT_EQ(run({"enable", "c"}, s), "❌ Not found: " + s.SitesAvailableDir + "/c.conf\n");
}

TEST(Commands, ReloadRefusesWhatIsNoProcessId) {
  const TempRoot root;
  const Settings& s = root.settings();
  const std::string invalid = "❌ Invalid pid in " + s.PidFile + "\n";
  for (const std::string text :
       {"", " \n", "abc", "0", "-1", "+12", "12 34", "1.5", "99999999999999999999"}) {
    TempRoot::write(s.PidFile, text);
    EXPECT_EQ(run({"reload"}, s), invalid) << "pid file: [" << text << "]";
  }
}

// Every file and link under dir with its content or target, to show that nothing changed.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> tree;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string rel = e.path().string().substr(dir.size());
    if (e.is_symlink()) {
      tree[rel] = "-> " + fs::read_symlink(e.path()).string();
    } else if (e.is_regular_file()) {
      tree[rel] = TempRoot::read(e.path().string());
    } else {
      tree[rel] = "<dir>";
    }
  }
  return tree;
}

TEST(Commands, NamesThatArePathsAreRefused) {
  using namespace std::string_literals;
  // Each bad name with the way the refusal prints it: control bytes, '"' and '\' as \xHH.
  const std::pair<std::string, std::string> names[] = {
      {"../outside", "../outside"},
      {"../../etc/passwd", "../../etc/passwd"},
      {"/abs", "/abs"},
      {"sub/site", "sub/site"},
      {"..", ".."},
      {".", "."},
      {" .. ", " .. "},
      {"", ""},
      {" \t", " \\x09"},
      {"a\nb", "a\\x0Ab"},
      {"a\rb", "a\\x0Db"},
      {"a\0b"s, "a\\x00b"},
      {"\x1B[31mred\x7F", "\\x1B[31mred\\x7F"},
  };
  for (const auto& [name, shown] : names) {
    const World world;
    const Settings& s = world.settings();
    // What a path escape would reach: a site file and a log just outside their directories.
    TempRoot::write(world.path("etc/outside.conf"), "server_name outside.test\n");
    TempRoot::write(world.path("outside.log"), "secret\n");
    const auto before = snapshot(world.root.path());
    const std::vector<std::string> commands[] = {
        {"enable", name}, {"disable", name}, {"test", name}, {"create", name, "http://t"},
        {"logs", name, "5"},
    };
    for (const auto& args : commands) {
      const std::string kind = args[0] == "create" || args[0] == "logs" ? "domain" : "site name";
      EXPECT_EQ(run(args, s), "❌ Invalid " + kind + ": " + shown + "\n")
          << args[0] << " [" << shown << "]";
      EXPECT_EQ(snapshot(world.root.path()), before) << args[0] << " [" << shown << "]";
    }
  }

  // Odd names that stay inside their directory are still fine.
  const World world;
  const Settings& s = world.settings();
  EXPECT_EQ(run({"enable", ".hidden"}, s),
            "✓ Enabled: .hidden\n" + s.SitesAvailableDir +
                "/.hidden.conf:1: error: no server name: the site is never served\n");
  for (const std::string name : {"...", "my site", "caf\xC3\xA9.test"}) {
    EXPECT_EQ(run({"create", name, "http://t"}, s),
              "✓ Created: " + name + ".conf\n  Run: tc-proxy enable " + name + "\n");
    EXPECT_EQ(run({"enable", name}, s), "✓ Enabled: " + name + "\n");
  }
}

TEST(Commands, CreateRefusesATargetWithALineBreak) {
  const World world;
  const auto before = snapshot(world.root.path());
  EXPECT_EQ(
      run({"create", "x.test", "http://a:1\nlocation /admin {\n    static /"}, world.settings()),
      "❌ Invalid target: http://a:1\\x0Alocation /admin {\\x0A    static /\n");
  EXPECT_EQ(run({"create", "x.test", "http://a:1\r"}, world.settings()),
            "❌ Invalid target: http://a:1\\x0D\n");
  EXPECT_EQ(snapshot(world.root.path()), before);
}

// Starts program with args (a process of its own, already running it when this returns).
pid_t spawn(const std::string& program, const std::string& arg) {
  pid_t pid = -1;
  const char* argv[] = {program.c_str(), arg.c_str(), nullptr};
  // glibc's posix_spawn returns once the child has called exec.
  const int err =
      ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ);
  return err == 0 ? pid : -1;
}

// How the process ended, once it has been stopped with SIGTERM if it was still running.
int endingSignal(pid_t pid) {
  ::kill(pid, SIGTERM);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFSIGNALED(status)) return 0;
  return WTERMSIG(status);
}

TEST(Commands, ReloadSignalsOnlyATcProxy) {
  const TempRoot root;
  const Settings& s = root.settings();

  // A pid reused by another program: refused, and the program lives on.
  const pid_t other = spawn("/bin/sleep", "30");
  ASSERT_GT(other, 0);
  TempRoot::write(s.PidFile, std::to_string(other) + "\n");
  EXPECT_EQ(run({"reload"}, s),
            "❌ PID " + std::to_string(other) + " is sleep, not tc-proxy: no signal sent\n");
  EXPECT_EQ(endingSignal(other), SIGTERM);

  // A process started under the name tc-proxy is taken for the server whatever its file.
  fs::create_directories(root.path() + "/bin");
  fs::create_symlink("/bin/sleep", root.path() + "/bin/tc-proxy");
  const pid_t named = spawn(root.path() + "/bin/tc-proxy", "30");
  ASSERT_GT(named, 0);
  TempRoot::write(s.PidFile, std::to_string(named));
  EXPECT_EQ(run({"reload"}, s), "✓ Sent SIGHUP to PID " + std::to_string(named) + "\n");
  EXPECT_EQ(endingSignal(named), SIGHUP);

  // A pid file left behind by a server that has ended.
  const pid_t gone = ::fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const std::string stale = "❌ PID {pid} is not running (stale " + s.PidFile + ")\n";
  for (const std::string& pid : {std::to_string(gone), std::to_string(INT_MAX)}) {
    TempRoot::write(s.PidFile, pid);
    EXPECT_EQ(run({"reload"}, s), replaceAll(stale, "{pid}", pid));
  }
}

TEST(Commands, ReloadSendsHangupToThePidFileProcess) {
  const TempRoot root;
  const Settings& s = root.settings();
  // The child starts with the hangup signal blocked so none can be lost before it is ready.
  sigset_t hup, previous;
  sigemptyset(&hup);
  sigaddset(&hup, SIGHUP);
  ASSERT_EQ(::sigprocmask(SIG_BLOCK, &hup, &previous), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGHUP, SIG_DFL);
    ::alarm(30);  // never outlive a broken test
    ::sigprocmask(SIG_UNBLOCK, &hup, nullptr);
    for (;;) ::pause();
  }
  ::sigprocmask(SIG_SETMASK, &previous, nullptr);

  TempRoot::write(s.PidFile, " " + std::to_string(child) + "\n");
  EXPECT_EQ(run({"reload"}, s), "✓ Sent SIGHUP to PID " + std::to_string(child) + "\n");
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGHUP);
}

TEST(Commands, DashboardWritesOwnerOnlySettings) {
  TempRoot root;
  Settings s = root.settings();
  s.ConfigRoot = root.path() + "/deep/etc";
  s.DashboardFile = s.ConfigRoot + "/dashboard.json";

  EXPECT_EQ(run({"dashboard", "https://dash.test/?a=1&b=<2>", "k\"ey", "edge-1"}, s),
            "✓ Dashboard sync configured: https://dash.test/?a=1&b=<2>\n");
  EXPECT_EQ(TempRoot::read(s.DashboardFile),
            "{\n  \"enabled\": true,\n"
            "  \"api_url\": \"https://dash.test/?a=1\\u0026b=\\u003c2\\u003e\",\n"
            "  \"api_key\": \"k\\\"ey\",\n  \"instance_id\": \"edge-1\"\n}");
  EXPECT_EQ(fs::status(s.DashboardFile).permissions(), static_cast<fs::perms>(0600));
  EXPECT_EQ(fs::status(s.ConfigRoot).permissions(), static_cast<fs::perms>(0755 & ~currentUmask()));

  // An existing, looser file is overwritten and tightened.
  fs::permissions(s.DashboardFile, static_cast<fs::perms>(0644));
  EXPECT_EQ(run({"dashboard", "u", "k", "i"}, s), "✓ Dashboard sync configured: u\n");
  EXPECT_EQ(fs::status(s.DashboardFile).permissions(), static_cast<fs::perms>(0600));
  EXPECT_EQ(TempRoot::read(s.DashboardFile),
            "{\n  \"enabled\": true,\n  \"api_url\": \"u\",\n  \"api_key\": \"k\",\n"
            "  \"instance_id\": \"i\"\n}");
}

TEST(Commands, DashboardReportsFailuresWithoutSuccessLine) {
  TempRoot root;
  Settings s = root.settings();
  TempRoot::write(root.path() + "/file", "");
  s.ConfigRoot = root.path() + "/file/etc";
  s.DashboardFile = s.ConfigRoot + "/dashboard.json";
  EXPECT_EQ(run({"dashboard", "u", "k", "i"}, s),
            "❌ mkdir " + root.path() + "/file: Not a directory\n");

  s = root.settings();
  fs::create_directories(s.DashboardFile);
  EXPECT_EQ(run({"dashboard", "u", "k", "i"}, s),
            "❌ open " + s.DashboardFile + ": Is a directory\n");
}

}  // namespace
}  // namespace tc
