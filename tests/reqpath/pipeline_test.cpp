// The dispatcher's pipeline end to end: which step answers, what is counted, what is logged
// and where the location's added headers appear.
#include <regex>

#include "reqpath/reqpath.hpp"

namespace tc::test {
namespace {

struct Row {
  const char* what;
  std::string host;    // Host line as sent
  std::string target;
  std::string extra;   // further header lines
  int status;
  const char* counted;  // site whose Requests grows by one; null: none grows
  const char* logHost;  // access log that gets one line; null: no log is written
  const char* xloc;     // the location's added header expected; null: absent
  std::string location = {};  // expected "Location"
  std::string bodyHas = {};
};

TEST_F(ReqPath, PipelineOrderCountersLogsAndAddedHeaders) {
  const std::vector<Row> rows = {
      {"unknown host", "unknown.test", "/x", "", 404, nullptr, nullptr, nullptr, "",
       "This domain is not configured on this server."},
      {"unknown host page escapes the Host it shows", "a&b.test", "/x", "", 404, nullptr, nullptr,
       nullptr, "", "a&amp;b.test"},
      {"challenge path skips the host table", "unknown.test", "/.well-known/acme-challenge/t", "",
       403, nullptr, nullptr, nullptr},
      {"challenge path on a known host, no token", "app.test", "/.well-known/acme-challenge/t", "",
       404, nullptr, nullptr, nullptr},
      {"challenge prefix without its slash is an ordinary path", "app.test",
       "/.well-known/acme-challenge", "", 200, "app.test", "app.test", "root"},
      {"HTTPS redirect keeps Host as sent and comes before access rules", "Secure.Test:8080",
       "/a?b=1", "", 301, nullptr, nullptr, nullptr, "https://Secure.Test:8080/a?b=1"},
      {"access rules before redirect rules", "deny.test", "/old", "", 403, nullptr, nullptr,
       nullptr, "", "Your IP address is not allowed."},
      {"redirect rule: prefix, query dropped", "redir.test", "/older?x=1", "", 301, nullptr,
       nullptr, nullptr, "/new", "<a href=\"/new\">Moved Permanently</a>."},
      {"redirect rule with its own code", "redir.test", "/temp", "", 302, nullptr, nullptr,
       nullptr, "https://elsewhere.test/x"},
      {"relative redirect target", "redir.test", "/docs/intro", "", 301, nullptr, nullptr,
       nullptr, "/docs/new-page"},
      {"redirect code that is no number", "redir.test", "/bad", "", 301, nullptr, nullptr,
       nullptr, "/x"},
      {"redirect rule on a site without locations", "redir.test", "/nothing", "", 404,
       "redir.test", nullptr, nullptr, "", "No location matched."},
      {"no location matched", "empty.test", "/other", "", 404, "empty.test", nullptr, nullptr, "",
       "No location matched."},
      {"no handler", "app.test", "/nohandler/x", "", 404, "app.test", nullptr, "nohandler", "",
       "No handler configured."},
      {"declared body over the limit", "app.test", "/upload/x", "Content-Length: 1048577\r\n", 413,
       "app.test", nullptr, nullptr, "", "Max body size: 1MB"},
      {"longest prefix", "app.test", "/api/users", "", 200, "app.test", "app.test", "api"},
      {"prefix must match whole: /api/ does not match /api", "app.test", "/api", "", 200,
       "app.test", "app.test", "root"},
      {"byte prefix: /shop matches /shopping", "app.test", "/shopping", "", 200, "app.test",
       "app.test", "shop"},
      {"equal prefixes: the first wins", "app.test", "/dup/x", "", 200, "app.test", "app.test",
       "dup1"},
      {"refused upstream: 502 page, logged, added headers kept", "app.test", "/dead/x", "", 502,
       "app.test", "app.test", "dead", "", "The origin server is not responding."},
      {"upstream address without scheme", "app.test", "/noscheme/x", "", 502, "app.test",
       "app.test", nullptr},
      {"Host with port and letter case", "Alias.Test:9000", "/x", "", 200, "alias.test",
       "alias.test", "root"},
      {"bracketed IPv6 Host", "[2001:db8::1]:443", "/x", "", 200, "app.test", "2001:db8::1", "root"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto counter = [&](const char* name) -> std::uint64_t {
      return name ? site(name)->Counters.requests() : 0;
    };
    const std::uint64_t before = counter(row.counted);
    std::uint64_t totalBefore = 0;
    for (const char* s : {"app.test", "empty.test", "redir.test", "deny.test", "secure.test"})
      totalBefore += site(s)->Counters.requests();
    const std::size_t logsBefore = row.logHost ? logCount(row.logHost) : 0;
    const std::size_t allLogsBefore = allLogLines();

    Response r = rawRequest("GET " + row.target + " HTTP/1.1\r\nHost: " + row.host + "\r\n" +
                            row.extra + "Connection: close\r\n\r\n");
    EXPECT_EQ(r.status, row.status) << r.raw.substr(0, 400);
    if (row.counted) {
      EXPECT_EQ(counter(row.counted), before + 1);
    }
    std::uint64_t totalAfter = 0;
    for (const char* s : {"app.test", "empty.test", "redir.test", "deny.test", "secure.test"})
      totalAfter += site(s)->Counters.requests();
    EXPECT_EQ(totalAfter - totalBefore, row.counted ? 1u : 0u);
    if (row.logHost) {
      EXPECT_EQ(logCount(row.logHost), logsBefore + 1);
    }
    EXPECT_EQ(allLogLines() - allLogsBefore, row.logHost ? 1u : 0u);
    if (row.xloc) {
      EXPECT_EQ(r.get("X-Loc"), row.xloc);
    } else {
      EXPECT_FALSE(r.has("X-Loc"));
    }
    if (!row.location.empty()) {
      EXPECT_EQ(r.get("Location"), row.location);
    }
    if (!row.bodyHas.empty()) {
      EXPECT_NE(r.body.find(row.bodyHas), std::string::npos) << r.body;
    }
  }
  // Refusals that are not logged leave no file behind either.
  for (const char* host : {"unknown.test", "deny.test", "secure.test", "redir.test", "empty.test"})
    EXPECT_FALSE(fs::exists(settings.LogDir + "/" + host + ".log")) << host;
}

TEST_F(ReqPath, RedirectsCarryALinkBodyOnlyForGet) {
  Response get = request("GET", "/old", "redir.test");
  EXPECT_EQ(get.get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(get.body, "<a href=\"/new\">Moved Permanently</a>.\n\n");
  Response head = request("HEAD", "/old", "redir.test");
  EXPECT_EQ(head.get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(head.get("Content-Length"), "");
  Response post = request("POST", "/old", "redir.test", "", "x");
  EXPECT_EQ(post.status, 301);
  EXPECT_FALSE(post.has("Content-Type"));
  EXPECT_EQ(post.body, "");
}

TEST_F(ReqPath, RateLimitRefusesWithRetryAfterAndCountsBeforeTheBodyLimit) {
  const auto before = site("app.test")->Counters.requests();
  EXPECT_EQ(request("GET", "/limited/a", "app.test").status, 200);
  // Refused for its size, yet it used up the second place of the window.
  EXPECT_EQ(request("POST", "/limited/a", "app.test", "Content-Length: 2000000\r\n").status, 413);
  Response refused = request("GET", "/limited/b?q=1", "app.test");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.get("Retry-After"), "60");
  EXPECT_FALSE(refused.has("X-Loc"));
  EXPECT_NE(refused.body.find("You are sending too many requests."), std::string::npos);
  // Other locations keep their own windows.
  EXPECT_EQ(request("GET", "/api/x", "app.test").status, 200);
  EXPECT_EQ(site("app.test")->Counters.requests(), before + 4);
  EXPECT_EQ(logCount("app.test"), 2u);
}

TEST_F(ReqPath, AccessLogLineFormat) {
  request("GET", "/api/search?q=secret", "App.Test");
  request("POST", "/dead/x", "app.test", "", "abc");
  auto lines = logLines("app.test");
  ASSERT_EQ(lines.size(), 2u);
  const std::regex ok(
      R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} \[127\.0\.0\.1\] "GET /api/search" 200 (\d+) \d+\.\d{3}ms$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, ok)) << lines[0];
  EXPECT_EQ(m[1], std::to_string(std::string("hello /api/search?q=secret").size()));
  // The 502 page went through the recorder: its status and its length.
  Response page = request("GET", "/dead/y", "app.test");
  lines = logLines("app.test");
  ASSERT_EQ(lines.size(), 3u);
  const std::regex bad(R"(^.* \[127\.0\.0\.1\] "POST /dead/x" 502 (\d+) \d+\.\d{3}ms$)");
  ASSERT_TRUE(std::regex_match(lines[1], m, bad)) << lines[1];
  EXPECT_EQ(m[1], std::to_string(page.body.size()));
  EXPECT_NE(lines[2].find("\"GET /dead/y\" 502 " + std::to_string(page.body.size()) + " "),
            std::string::npos);
}

}  // namespace
}  // namespace tc::test
