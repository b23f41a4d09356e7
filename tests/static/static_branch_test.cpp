// The static branch: path mapping, the index fall-back, the ".." refusal and the access log.
#include <gtest/gtest.h>

#include <sys/time.h>

#include <fstream>
#include <sstream>

#include "http/http_time.hpp"
#include "http/url.hpp"
#include "proxy/proxy_server.hpp"
#include "proxy/static_branch.hpp"
#include "static/static_support.hpp"

namespace {
using namespace tc;
using test::makeRequest;

// Runs the static branch without a network: each request goes straight to serveStatic with a
// location built by the test, and a recording writer keeps the status, header and body. The files
// come from one temporary tree, while the server writes its access log into another, which the
// tests read back to compare with the answer. Every test gets a fresh fixture, so log line counts
// start at zero. Helpers do the part of the dispatcher, setting added headers and resolving the
// path before the branch is called.
class StaticBranchTest : public ::testing::Test {
 protected:
  StaticBranchTest() : server(std::make_shared<ProxyServer>(settingsFor(logs), ioc.get_executor())) {
    site->ServerNames = {"static.test"};
    tree.write("site/index.html", "<p>home</p>");
    tree.write("site/css/a.css", "a{}");
    tree.write("site/docs/index.html", "<p>docs</p>");
    tree.write("site/a..b.txt", "dots");
    // Reached by the location "/static" with the target "/staticfoo/x": cutting the prefix leaves
    // "foo/x".
    tree.write("site/foo/x", "foo-x");
    tree.write("site/app.html", "<p>app</p>");
    tree.write("site/hundred.txt", test::patterned(100));
    tree.write("site/large.bin", test::patterned(200 * 1024));
    // Lies beside site/, not in it, so only a location that names this file directly serves it.
    tree.write("maintenance.html", "<p>later</p>");
  }

  // Static because it runs in the constructor's initializer list, while the fixture is still being
  // built.
  static Settings settingsFor(const tc::testing::TempDir& logs) {
    Settings s;
    s.LogDir = logs.path().string();
    return s;
  }

  std::string root() const { return (tree.path() / "site").string(); }

  struct Answer {
    int status;
    http::Headers header;
    std::string body;
  };

  // One request through serveStatic with the location; zeroCopy offers the connection's
  // sendfile path.
  Answer get(Location loc, http::Request req, bool zeroCopy = false) {
    test::SendingWriter sending;
    test::RecordingWriter plain;
    // Both writers exist, but only the chosen one is used. Binding to the base by reference keeps
    // the override of fileSender, and bytes sent through it still land in the same body.
    test::RecordingWriter& w = zeroCopy ? sending : plain;
    // The dispatcher sets the location's added headers before the branch runs.
    for (const auto& [k, v] : loc.AddHeaders) w.header().set(k, v);
    rw recorder(w);
    // The dispatcher hands over the resolved path; one that climbs never gets here, but the
    // branch must refuse it on its own too.
    std::string storage;
    // The result may be a view into storage, so storage has to outlive the call below. When there
    // is no resolved path, the raw one is passed on and the branch has to judge it itself.
    std::string_view path = http::resolvePath(req.path, storage).value_or(req.path);
    RequestContext ctx{*server, req, site, site->Counters.shard(0), loc, "static.test", "203.0.113.7",
                       std::chrono::steady_clock::now(), path};
    // The coroutine has to finish here, because the next line copies what the writer recorded.
    test::runAwaitable(serveStatic(recorder, w, ctx));
    return {w.status, w.sentHeader, w.body};
  }
  Answer get(Location loc, std::string_view target, bool zeroCopy = false) {
    return get(std::move(loc), makeRequest("GET", target), zeroCopy);
  }

  // The directory may also be the path of a single file. An empty index leaves the choice to the
  // branch, which then uses index.html.
  Location at(std::string path, std::string dir, std::string index = "") {
    Location l;
    l.Path = std::move(path);
    l.StaticDir = std::move(dir);
    l.Index = std::move(index);
    return l;
  }

  std::vector<std::string> logLines() const {
    // A log that was never created gives no lines rather than an error, as the first read simply
    // fails.
    std::ifstream in(logs.path() / "static.test.log");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // The part of the last line after the time stamp: `[client] "METHOD path" status size`.
  std::string lastLogged() const {
    auto lines = logLines();
    if (lines.empty()) return "";
    const std::string& l = lines.back();
    // Cuts from the first "[" up to the last space, which drops the time stamp in front and the
    // final field behind the size. This holds only while the time stamp has no "[" of its own.
    auto from = l.find('[');
    auto to = l.rfind(' ');
    return l.substr(from, to - from);
  }

  // Members are built in this order: server comes last because its initializer uses both ioc and
  // logs.
  asio::io_context ioc;
  tc::testing::TempDir tree, logs;
  VHostPtr site = std::make_shared<VHost>();
  std::shared_ptr<ProxyServer> server;
};

TEST_F(StaticBranchTest, PathsMapBelowTheLocationWithIndexFallBack) {
  const std::string home = "<p>home</p>";
  struct Case {
    const char* location;
    const char* target;
    const char* body;
    const char* type;
  } cases[] = {
      {"/", "/css/a.css", "a{}", "text/css; charset=utf-8"},
      {"/static/", "/static/css/a.css", "a{}", "text/css; charset=utf-8"},
      {"/static/", "/static/", "<p>home</p>", "text/html; charset=utf-8"},
      {"/static", "/staticfoo/x", "foo-x", "text/plain; charset=utf-8"},
      {"/static", "/static", "<p>home</p>", "text/html; charset=utf-8"},
      {"/", "/does-not-exist", "<p>home</p>", "text/html; charset=utf-8"},
      {"/", "/css/a.css/deeper", "<p>home</p>", "text/html; charset=utf-8"},
      // An existing subdirectory gets the location's index, not its own.
      {"/", "/docs/", "<p>home</p>", "text/html; charset=utf-8"},
      {"/", "/docs", "<p>home</p>", "text/html; charset=utf-8"},
      {"/", "/a..b.txt", "dots", "text/plain; charset=utf-8"},
      {"/", "/css//./a.css", "a{}", "text/css; charset=utf-8"},
  };
  // The location's path is cut from the target as plain text, not by whole segments. A target that
  // runs on below a file, as "/css/a.css/deeper" does, counts as missing and gets the index.
  for (const auto& c : cases) {
    auto a = get(at(c.location, root()), c.target);
    EXPECT_EQ(a.status, 200) << c.location << " " << c.target;
    EXPECT_EQ(a.body, c.body) << c.location << " " << c.target;
    EXPECT_EQ(a.header.get("Content-Type"), c.type) << c.location << " " << c.target;
  }
  // One line per request, index fall-backs included.
  EXPECT_EQ(logLines().size(), std::size(cases));
  // The log keeps the path as it was sent, although the resolved one picked the file. The size 3
  // is the length of "a{}".
  EXPECT_EQ(lastLogged(), "[203.0.113.7] \"GET /css//./a.css\" 200 3");
}

TEST_F(StaticBranchTest, IndexChoiceAndMissingIndex) {
  auto a = get(at("/", root(), "app.html"), "/missing");
  EXPECT_EQ(a.body, "<p>app</p>");

  // No index: the site's "File not found." page, not logged.
  a = get(at("/", root(), "nope.html"), "/missing");
  EXPECT_EQ(a.status, 404);
  EXPECT_NE(a.body.find("File not found."), std::string::npos);
  EXPECT_EQ(a.header.get("Content-Type"), "text/html; charset=utf-8");

  // A missing root directory ends in the same page as a missing index.
  a = get(at("/", (tree.path() / "absent").string()), "/css/a.css");
  EXPECT_EQ(a.status, 404);
  EXPECT_NE(a.body.find("File not found."), std::string::npos);
  // Three requests were made, but only the first, which was served, left a line.
  EXPECT_EQ(logLines().size(), 1u);

  // The index file may be a directory: the file server redirects or lists it.
  a = get(at("/", root(), "docs"), "/missing/");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "<p>docs</p>");
  // Without the closing slash the directory redirects first. The target is built from the
  // request's last segment, "missing/", and not from the index name "docs".
  a = get(at("/", root(), "docs"), "/missing");
  EXPECT_EQ(a.status, 301);
  EXPECT_EQ(a.header.get("Location"), "missing/");
}

TEST_F(StaticBranchTest, SingleFileServesEveryPath) {
  Location loc = at("/", (tree.path() / "maintenance.html").string());
  for (const char* target : {"/", "/anything", "/deep/er/path.css"}) {
    auto a = get(loc, target);
    EXPECT_EQ(a.status, 200) << target;
    EXPECT_EQ(a.body, "<p>later</p>") << target;
    EXPECT_EQ(a.header.get("Content-Type"), "text/html; charset=utf-8") << target;
  }
  // The redirect away from index.html looks at the request path, so it comes even where one file
  // answers everything, and it keeps the query.
  auto a = get(loc, "/x/index.html?y=2");
  EXPECT_EQ(a.status, 301);
  EXPECT_EQ(a.header.get("Location"), "./?y=2");
  // Refused although "/x/../y" would stay below the root and the path does not choose the file
  // here.
  a = get(loc, "/x/../y");
  EXPECT_EQ(a.status, 400);
}

TEST_F(StaticBranchTest, ParentSegmentsAreRefusedAndLogged) {
  Location loc = at("/", root());
  // The first two describe a good answer and must be gone from the error, while X-Site has to
  // survive it.
  loc.AddHeaders = {{"Cache-Control", "max-age=60"}, {"Etag", "\"e\""}, {"X-Site", "on"}};
  // Covers plain and percent-encoded dots, and backslashes acting as separators, both raw and as
  // %5C.
  for (const char* target : {"/../etc/passwd", "/a/..%5Cb", "/a/..", "/%2E%2E/x", "/a\\..\\b"}) {
    auto a = get(loc, target);
    EXPECT_EQ(a.status, 400) << target;
    EXPECT_EQ(a.body, "invalid URL path\n") << target;
    EXPECT_EQ(a.header.get("Content-Type"), "text/plain; charset=utf-8") << target;
    EXPECT_EQ(a.header.get("X-Content-Type-Options"), "nosniff") << target;
    EXPECT_FALSE(a.header.has("Cache-Control")) << target;
    EXPECT_FALSE(a.header.has("Etag")) << target;
    EXPECT_EQ(a.header.get("X-Site"), "on") << target;
  }
  EXPECT_EQ(logLines().size(), 5u);
  // Each backslash is written to the log as the four characters \x5C. The size 17 is the error
  // text with its newline.
  EXPECT_EQ(lastLogged(), "[203.0.113.7] \"GET /a\\x5C..\\x5Cb\" 400 17");
}

TEST_F(StaticBranchTest, IndexRedirectAndLocationContentType) {
  auto a = get(at("/", root()), "/index.html");
  EXPECT_EQ(a.status, 301);
  EXPECT_EQ(a.header.get("Location"), "./");
  // There is no sub directory in the tree, yet the redirect is the same.
  a = get(at("/", root()), "/sub/index.html?x=1");
  EXPECT_EQ(a.header.get("Location"), "./?x=1");

  Location typed = at("/", root());
  // A type set by the location wins over text/css, which the extension would give.
  typed.AddHeaders = {{"Content-Type", "text/x-site"}};
  EXPECT_EQ(get(typed, "/css/a.css").header.get("Content-Type"), "text/x-site");
}

TEST_F(StaticBranchTest, RangesAndConditionalsAreLoggedWithTheirStatusAndSize) {
  Location loc = at("/", root());
  auto a = get(loc, makeRequest("GET", "/hundred.txt", {{"Range", "bytes=0-9"}}));
  EXPECT_EQ(a.status, 206);
  // Both ends of a range are inclusive, so 0-9 is ten bytes, the size logged below.
  EXPECT_EQ(a.header.get("Content-Range"), "bytes 0-9/100");
  EXPECT_EQ(lastLogged(), "[203.0.113.7] \"GET /hundred.txt\" 206 10");

  // Copied into a string of its own because the next answer overwrites a.
  std::string lastModified(a.header.get("Last-Modified"));
  a = get(loc, makeRequest("GET", "/hundred.txt", {{"If-Modified-Since", lastModified}}));
  EXPECT_EQ(a.status, 304);
  EXPECT_EQ(lastLogged(), "[203.0.113.7] \"GET /hundred.txt\" 304 0");

  // Bytes sent through the zero-copy path count like written ones.
  a = get(loc, "/large.bin?q=1", true);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body.size(), 200u * 1024);
  // 200 * 1024 is 204800, and the query is left out of the logged path.
  EXPECT_EQ(lastLogged(), "[203.0.113.7] \"GET /large.bin\" 200 204800");

  // Two separate ranges come back as one multipart body: 2 and 100000 file bytes plus the part
  // headers around them. The logged size has to cover both kinds, so it is compared with the
  // recorded body instead of a fixed number.
  a = get(loc, makeRequest("GET", "/large.bin", {{"Range", "bytes=0-1,-100000"}}), true);
  EXPECT_EQ(a.status, 206);
  EXPECT_EQ(lastLogged(), "[203.0.113.7] \"GET /large.bin\" 206 " + std::to_string(a.body.size()));
}

}  // namespace
