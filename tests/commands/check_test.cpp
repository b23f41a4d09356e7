// The check command: one line per problem of a site file, exit status 1 on errors; enable and
// reload print the same lines after their own output.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "commands/commands.hpp"
#include "commands/temp_root.hpp"

namespace tc {
namespace {

namespace fs = std::filesystem;
using testing::replaceAll;
using testing::TempRoot;

struct Outcome {
  int status = 0;
  std::string out;
};

Outcome run(const std::vector<std::string>& args, const Settings& settings) {
  std::ostringstream out;
  const int status = runCommand(args, settings, out);
  return {status, out.str()};
}

// The output without its last line (check's summary).
std::string problemLines(const std::string& out) {
  const std::size_t end = out.rfind('\n', out.size() >= 2 ? out.size() - 2 : 0);
  return end == std::string::npos ? "" : out.substr(0, end + 1);
}

struct BrokenSite {
  std::string body;      // follows a first line "server_name s.test"
  std::string problems;  // "{file}" is the site file's path, "{root}" the temporary root
  int status;
};

TEST(Check, ReportsEachProblemWithFileAndLine) {
  const std::string tooLong(70'000, 'x');
  const BrokenSite cases[] = {
      // Lines the parser skips.
      {"listen 80\n", "{file}:2: error: unknown directive \"listen\"\n", 1},
      {"SSL on\n",
       "{file}:2: error: unknown directive \"SSL\": directives are lower case (\"ssl\")\n", 1},
      {"ssl off\nssl on;\n",
       "{file}:2: error: \"ssl off\" is not understood: the only form is \"ssl on\"\n"
       "{file}:3: error: \"ssl on;\" is not understood: the only form is \"ssl on\"\n",
       1},
      {"error_page\t/srv\n", "{file}:2: error: error_page needs one space and then a value\n", 1},
      {"\x1B[31m on\n", "{file}:2: error: unknown directive \"\\x1B[31m\"\n", 1},
      {"proxy http://127.0.0.1:1\n", "{file}:2: error: proxy outside a location block is ignored\n",
       1},
      {"location / {\n  proxy http://127.0.0.1:1\n}\n}\n",
       "{file}:5: warning: \"}\" without an open location block\n", 0},
      // Values that do not read as the operator wrote them: a limit that turns itself off.
      {"location / {\n  proxy http://127.0.0.1:1\n  max_body 10MB\n  rate_limit 120/m\n"
       "  cache 5m\n  max_body 10 mb\n}\n",
       "{file}:4: error: max_body: \"10MB\" is not a number and reads as 0 (no body size limit)\n"
       "{file}:5: error: rate_limit: \"120/m\" is not a number and reads as 0 (no rate limit)\n"
       "{file}:6: error: cache: \"5m\" is not a number and reads as 0 (no caching)\n"
       "{file}:7: error: max_body: \"10 mb\" is not a number and reads as 0 (no body size "
       "limit)\n",
       1},
      {"location / {\n  proxy http://127.0.0.1:1\n  max_body 10mb\n  rate_limit +60\n"
       "  cache 0\n}\n",
       "", 0},
      {"redirect /a /b abc\nredirect /c /d 307 x\nredirect /e\nredirect /f /g 200\n",
       "{file}:2: error: redirect: \"abc\" is not a number and reads as 0 (a redirect without a "
       "valid status)\n"
       "{file}:3: error: redirect: \"307 x\" after the target is ignored, so the code is 301\n"
       "{file}:4: error: redirect line ignored: a path and a target are needed\n"
       "{file}:5: warning: redirect code 200 is not a redirect status (300 to 399)\n",
       1},
      // Locations.
      {"location /api {\n  websocket on\n}\n",
       "{file}:2: error: location \"/api\" has no proxy, upstream or static: every request gets "
       "the 404 page\n",
       1},
      {"location /api{\n  proxy http://127.0.0.1:1\n}\n",
       "{file}:2: error: location path \"/api{\" ends in \"{\": put a space before the brace\n", 1},
      {"location / {\n  static {root}/missing\n}\nlocation /f {\n  static {root}/file\n}\n"
       "location /d {\n  static {root}\n}\n",
       "{file}:3: warning: static directory \"{root}/missing\" does not exist\n"
       "{file}:6: warning: static \"{root}/file\" is not a directory\n",
       0},
      {"location / {\n  proxy 127.0.0.1:8080\n  upstream localhost:8080\n  proxy ftp://h.test\n"
       "  proxy  http://127.0.0.1:1\n  proxy http://\n  upstream https://h.test:8443/base\n}\n",
       "{file}:3: error: proxy: \"127.0.0.1:8080\" is not an upstream URL (http:// or https:// and "
       "a host)\n"
       "{file}:4: error: upstream: \"localhost:8080\" is not an upstream URL (http:// or https:// "
       "and a host)\n"
       "{file}:5: error: proxy: \"ftp://h.test\" is not an upstream URL (http:// or https:// and a "
       "host)\n"
       "{file}:6: error: proxy: \" http://127.0.0.1:1\" is not an upstream URL (http:// or "
       "https:// and a host)\n"
       "{file}:7: error: proxy: \"http://\" is not an upstream URL (http:// or https:// and a "
       "host)\n",
       1},
      // Headers the parser leaves out.
      {"location / {\n  proxy http://127.0.0.1:1\n  add_header X-Frame-Options\n"
       "  add_header X:Y v\n  add_header X-A a\rb\n  add_header X-Ok a b;\n}\n",
       "{file}:4: error: add_header line ignored: a header name and a value are needed\n"
       "{file}:5: error: add_header line ignored: invalid header name\n"
       "{file}:6: error: add_header line ignored: invalid header value\n",
       1},
      // What the file plainly did not mean, though it may have.
      {"location /admin {\n  proxy http://127.0.0.1:1\n  allow 10.0.0.1\n  deny all\n}\n",
       "{file}:4: warning: allow inside a location block applies to the whole host\n"
       "{file}:5: warning: deny inside a location block applies to the whole host\n",
       0},
      {"server_name a(b) c.test;\nerror_page /srv/pages;\n",
       "{file}:2: warning: server name \"a(b)\" contains \"(\" and is ignored\n"
       "{file}:2: warning: server name \"c.test;\" ends in \";\", which is kept as part of it\n"
       "{file}:3: warning: error_page directory \"/srv/pages;\" does not exist\n"
       "{file}:3: warning: error_page value \"/srv/pages;\" ends in \";\", which is kept as part "
       "of it\n",
       0},
      // The reading ends early.
      {"location / {\n  proxy http://127.0.0.1:1\n}\n" + tooLong + "\nlisten 80\n",
       "{file}:5: error: line longer than 65535 bytes: the rest of the file is ignored\n", 1},
  };
  for (const BrokenSite& c : cases) {
    const TempRoot root;
    const Settings& s = root.settings();
    const std::string file = s.SitesAvailableDir + "/s.conf";
    TempRoot::write(root.path() + "/file", "");
    TempRoot::write(file, "server_name s.test\n" + replaceAll(c.body, "{root}", root.path()));
    const Outcome got = run({"check", "s"}, s);
    const std::string expected =
        replaceAll(replaceAll(c.problems, "{file}", file), "{root}", root.path());
    EXPECT_EQ(problemLines(got.out), expected) << c.body.substr(0, 200);
    EXPECT_EQ(got.status, c.status) << c.body.substr(0, 200);
  }
}

TEST(Check, SummaryAndExitStatus) {
  const TempRoot root;
  const Settings& s = root.settings();
  TempRoot::write(s.SitesAvailableDir + "/good.conf",
                  "server_name good.test\nlocation / {\n  proxy http://127.0.0.1:1\n}\n");
  TempRoot::write(s.SitesAvailableDir + "/warn.conf",
                  "server_name warn.test\nlocation / {\n  static /no/such/dir\n}\n");
  TempRoot::write(s.SitesAvailableDir + "/bad.conf", "location / {\n  cache 1h\n}\n");
  const std::string bad = s.SitesAvailableDir + "/bad.conf";

  EXPECT_EQ(run({"check", "good"}, s).out, "✓ Checked 1 site: no problems\n");
  EXPECT_EQ(run({"check", "good"}, s).status, 0);
  const Outcome warn = run({"check", "warn.conf"}, s);
  EXPECT_EQ(warn.out, s.SitesAvailableDir +
                          "/warn.conf:3: warning: static directory \"/no/such/dir\" does not "
                          "exist\n✓ Checked 1 site: 0 errors, 1 warning\n");
  EXPECT_EQ(warn.status, 0);
  const Outcome failed = run({"check", "bad"}, s);
  EXPECT_EQ(failed.out,
            bad + ":1: error: no server name: the site is never served\n" + bad +
                ":1: error: location \"/\" has no proxy, upstream or static: every request gets "
                "the 404 page\n" +
                bad + ":2: error: cache: \"1h\" is not a number and reads as 0 (no caching)\n" +
                "❌ Checked 1 site: 3 errors, 0 warnings\n");
  EXPECT_EQ(failed.status, 1);

  // A file that does not open, and a name that is a path, have not passed either.
  const Outcome missing = run({"check", "missing"}, s);
  EXPECT_EQ(missing.out, "❌ open " + s.SitesAvailableDir +
                             "/missing.conf: No such file or directory\n"
                             "❌ Checked 1 site: 1 error, 0 warnings\n");
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(run({"check", "../etc/x"}, s).out, "❌ Invalid site name: ../etc/x\n");
  EXPECT_EQ(run({"check", "../etc/x"}, s).status, 1);

  // No name: the enabled sites, none here.
  EXPECT_EQ(run({"check"}, s).out, "✓ Checked 0 sites: no problems\n");
  EXPECT_EQ(run({"check"}, s).status, 0);
  // Every other command keeps exit status 0, failures included.
  EXPECT_EQ(run({"enable", "bad"}, s).status, 0);
  EXPECT_EQ(run({"test", "missing"}, s).status, 0);
  EXPECT_EQ(run({"nonsense"}, s).status, 0);
}

TEST(Check, SameServerNameInTwoEnabledSites) {
  const TempRoot root;
  const Settings& s = root.settings();
  const std::string av = s.SitesAvailableDir, en = s.SitesEnabledDir;
  TempRoot::write(av + "/a.conf", "server_name same.test a.test\n");
  TempRoot::write(av + "/b.conf", "server_name b.test\nserver_name Same.Test same.test\n");
  TempRoot::write(av + "/c.conf", "server_name b.test c.test\n");
  fs::create_directories(en);
  fs::create_symlink(av + "/a.conf", en + "/a.conf");
  fs::create_symlink(av + "/b.conf", en + "/b.conf");

  // Names compare as the host table keys them; the file loaded last takes the name.
  const Outcome all = run({"check"}, s);
  EXPECT_EQ(all.out, en + "/a.conf:1: error: server name \"same.test\" is also declared in " + en +
                         "/b.conf:2; " + en + "/b.conf serves it (the file loaded last wins)\n" +
                         en + "/b.conf:2: error: server name \"same.test\" is also declared in " +
                         en +
                         "/a.conf:1; this file serves it (the file loaded last wins)\n"
                         "❌ Checked 2 sites: 2 errors, 0 warnings\n");
  EXPECT_EQ(all.status, 1);

  // A site not enabled yet is checked against the enabled ones, at its place in their order;
  // an enabled site named on the command line is not compared with its own link.
  EXPECT_EQ(problemLines(run({"check", "c"}, s).out),
            av + "/c.conf:1: error: server name \"b.test\" is also declared in " + en +
                "/b.conf:1; this file serves it (the file loaded last wins)\n");
  EXPECT_EQ(problemLines(run({"check", "a"}, s).out),
            av + "/a.conf:1: error: server name \"same.test\" is also declared in " + en +
                "/b.conf:2; " + en + "/b.conf serves it (the file loaded last wins)\n");
}

TEST(Check, EnableAndReloadPrintTheProblemsAfterTheirOutput) {
  const TempRoot root;
  const Settings& s = root.settings();
  TempRoot::write(s.SitesAvailableDir + "/x.conf",
                  "server_name x.test\nlocation / {\n  proxy http://127.0.0.1:1\n  cache 5m\n}\n");
  TempRoot::write(s.SitesAvailableDir + "/y.conf", "server_name x.test\n");
  fs::create_directories(s.SitesEnabledDir);
  const std::string cacheProblem =
      ":4: error: cache: \"5m\" is not a number and reads as 0 (no "
      "caching)\n";

  EXPECT_EQ(run({"enable", "x"}, s).out,
            "✓ Enabled: x\n" + s.SitesAvailableDir + "/x.conf" + cacheProblem);
  EXPECT_EQ(run({"enable", "y"}, s).out,
            "✓ Enabled: y\n" + s.SitesAvailableDir +
                "/y.conf:1: error: server name \"x.test\" is also declared in " +
                s.SitesEnabledDir + "/x.conf:1; this file serves it (the file loaded last wins)\n");
  // No server running: the specified hint, then the problems of every enabled site.
  const std::string x = s.SitesEnabledDir + "/x.conf", y = s.SitesEnabledDir + "/y.conf";
  EXPECT_EQ(run({"reload"}, s).out,
            "Run: pkill -HUP -f tc-proxy\n" + x +
                ":1: error: server name \"x.test\" is also declared in " + y + ":1; " + y +
                " serves it (the file loaded last wins)\n" + x + cacheProblem + y +
                ":1: error: server name \"x.test\" is also declared in " + x +
                ":1; this file serves it (the file loaded last wins)\n");
  EXPECT_EQ(run({"reload"}, s).status, 0);
}

}  // namespace
}  // namespace tc
