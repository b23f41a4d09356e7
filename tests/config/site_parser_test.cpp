#include "config/site_parser.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "config/temp_dir.hpp"

namespace tc {
namespace {

using testing::TempDir;

// Renders the fields of a record that differ from their defaults, in field order, so a whole
// record can be compared as one line. Values are bracketed to make leading blanks visible.
std::string describe(const VHost& vh) {
  std::vector<std::string> parts;
  if (!vh.ServerNames.empty()) {
    std::string names;
    for (const auto& n : vh.ServerNames) names += (names.empty() ? "" : ",") + n;
    parts.push_back("names=[" + names + "]");
  }
  if (vh.SSL) parts.push_back("ssl");
  if (vh.RedirectHTTP) parts.push_back("redirect_http");
  if (vh.GzipEnabled) parts.push_back("gzip");
  if (!vh.ErrorPageDir.empty()) parts.push_back("error_page=[" + vh.ErrorPageDir + "]");
  for (const auto& r : vh.IPRules) parts.push_back((r.Allow ? "allow[" : "deny[") + r.IP + "]");
  for (const auto& r : vh.Redirects) {
    parts.push_back("redirect[" + r.From + "->" + r.To + " " + std::to_string(r.Code) + "]");
  }
  for (const auto& loc : vh.Locations) {
    std::string s = "location[" + loc.Path + "]{";
    for (const auto& u : loc.Upstreams) s += " up[" + u + "]";
    if (!loc.StaticDir.empty()) s += " static[" + loc.StaticDir + "]";
    if (!loc.Index.empty()) s += " index[" + loc.Index + "]";
    if (loc.SPA) s += " spa";
    if (loc.WebSocket) s += " websocket";
    if (loc.RateLimit) s += " rate=" + std::to_string(loc.RateLimit);
    if (loc.MaxBodyMB) s += " max_body=" + std::to_string(loc.MaxBodyMB);
    if (loc.CacheTTL) s += " cache=" + std::to_string(loc.CacheTTL);
    for (const auto& [name, value] : loc.AddHeaders) s += " header[" + name + "=" + value + "]";
    parts.push_back(s + " }");
  }
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "; ") + p;
  return out;
}

class SiteParserTest : public ::testing::Test {
 protected:
  // Parses the content as a site file and describes the record.
  std::string parse(std::string_view content) {
    ParseResult r = parseConfig(dir.write("site.conf", content));
    EXPECT_TRUE(r) << r.error;
    return r ? describe(*r.vhost) : "<failed>";
  }

  TempDir dir;
};

struct LineCase {
  const char* content;
  const char* expected;
};

TEST_F(SiteParserTest, SingleLines) {
  const LineCase cases[] = {
      {"", ""},
      {"# only a comment\n\n   \n\t# indented comment\n", ""},
      // Server names: split at any white space, words with "(" dropped, nothing else changed.
      {"server_name a.test  b.test(x) c.test", "names=[a.test,c.test]"},
      {"server_name a.test\nserver_name b.test", "names=[a.test,b.test]"},
      {"server_name Shop.Test shop.test;", "names=[Shop.Test,shop.test;]"},
      {"server_name a.test\xE3\x80\x80"
       "b.test\tc.test",
       "names=[a.test,b.test,c.test]"},
      {"server_name\ta.test", ""},
      {"SERVER_NAME a.test", ""},
      // Redirects.
      {"redirect /a /b", "redirect[/a->/b 301]"},
      {"redirect /a", ""},
      {"redirect /a /b 307", "redirect[/a->/b 307]"},
      {"redirect /a /b 307 x", "redirect[/a->/b 301]"},
      {"redirect /a /b abc", "redirect[/a->/b 0]"},
      {"redirect   /a\t/b   302", "redirect[/a->/b 302]"},
      // Flags: the whole line must match.
      {"ssl on\nredirect_http on\ngzip on", "ssl; redirect_http; gzip"},
      {"ssl on;", ""},
      {"ssl off", ""},
      {"ssl  on", ""},
      {"ssl on\nssl off", "ssl"},
      // Host-wide values; a later error_page replaces, rules accumulate in order.
      {"error_page /e1\nerror_page /e2 # not a comment", "error_page=[/e2 # not a comment]"},
      {"deny 203.0.113.7\nallow all\nallow  10.*", "deny[203.0.113.7]; allow[all]; allow[ 10.*]"},
      // Location paths.
      {"location /api {", "location[/api]{ }"},
      {"location /api", "location[/api]{ }"},
      {"location  /api  {", "location[/api]{ }"},
      {"location /api{", "location[/api{]{ }"},
      {"location /api\t{", "location[/api\t{]{ }"},
      // Block directives.
      {"location / {\nmax_body 25mb\n}", "location[/]{ max_body=25 }"},
      {"location / {\nmax_body 25\n}", "location[/]{ max_body=25 }"},
      {"location / {\nmax_body 25MB\n}", "location[/]{ }"},
      {"location / {\nmax_body 25 mb\n}", "location[/]{ }"},
      {"location / {\nmax_body mb\n}", "location[/]{ }"},
      {"location / {\nmax_body 1mbmb\n}", "location[/]{ }"},
      {"location / {\nrate_limit  60\n}", "location[/]{ }"},
      {"location / {\nrate_limit 60\nrate_limit 90\n}", "location[/]{ rate=90 }"},
      {"location / {\ncache +300\n}", "location[/]{ cache=300 }"},
      {"location / {\ncache 99999999999999999999\n}", "location[/]{ cache=9223372036854775807 }"},
      {"location / {\nproxy  http://u:1\n}", "location[/]{ up[ http://u:1] }"},
      {"location / {\nproxy http://a:1\nupstream http://b:2\n}",
       "location[/]{ up[http://a:1] up[http://b:2] }"},
      {"location / {\nproxy\thttp://a:1\nProxy http://a:1\n}", "location[/]{ }"},
      {"location / {\nstatic /s1\nstatic /s2\nindex home.html\nspa on\nwebsocket on\n}",
       "location[/]{ static[/s2] index[home.html] spa websocket }"},
      {"location / {\nadd_header X-Frame-Options DENY\n}",
       "location[/]{ header[X-Frame-Options=DENY] }"},
      {"location / {\nadd_header X-Frame-Options\n}", "location[/]{ }"},
      {"location / {\nadd_header X-A 1\nadd_header X-A  two words\n}",
       "location[/]{ header[X-A= two words] }"},
      {"location / {\nwebsocket  on\nspa on;\n}", "location[/]{ }"},
      // Block directives outside a block are skipped.
      {"proxy http://a:1\nstatic /s\nwebsocket on\n}", ""},
      // Host-wide directives inside a block apply to the host.
      {"location / {\ndeny 10.0.0.1\nserver_name in.test\n}",
       "names=[in.test]; deny[10.0.0.1]; location[/]{ }"},
      // The end of the file closes an open block; a stray "}" changes nothing.
      {"location /open {\nproxy http://a:1", "location[/open]{ up[http://a:1] }"},
      {"location /a {\n}\n}\nlocation /b {\n}", "location[/a]{ }; location[/b]{ }"},
      // Blocks do not nest: the second "location" closes the first.
      {"location /a {\nproxy http://a:1\nlocation /b {\nstatic /s\n}\ncache 60\n}",
       "location[/a]{ up[http://a:1] }; location[/b]{ static[/s] }"},
      // Trimming covers Unicode white space at both ends.
      {"\xC2\xA0\tserver_name u.test\xE2\x80\x83\xC2\x85", "names=[u.test]"},
      {"\xE2\x80\x8Bserver_name u.test", ""},  // U+200B is not white space
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse(c.content), c.expected) << "content: " << c.content;
  }
}

TEST_F(SiteParserTest, AddedHeadersMustBeValidOnTheWire) {
  struct Case {
    std::string line;      // the second line of a one-block file
    const char* expected;  // the record
    const char* reason;    // why the line is listed as skipped; nullptr when it is not
  };
  using namespace std::string_literals;
  const Case cases[] = {
      // Names are tokens: every tchar is fine, anything else skips the line.
      {"add_header !#$%&'*+-.^_`|~09azAZ v", "location[/]{ header[!#$%&'*+-.^_`|~09azAZ=v] }",
       nullptr},
      {"add_header Bad:Name v", "location[/]{ }", "invalid header name"},
      {"add_header Bad\"Name v", "location[/]{ }", "invalid header name"},
      {"add_header X(1) v", "location[/]{ }", "invalid header name"},
      {"add_header X\tA v", "location[/]{ }", "invalid header name"},
      {"add_header X-\xC3\xA9 v", "location[/]{ }", "invalid header name"},
      {"add_header  X-A v", "location[/]{ }", "invalid header name"},  // empty name
      {"add_header X\x01 v", "location[/]{ }", "invalid header name"},
      // Values: no CR, LF or NUL; tabs, inner blanks and non-ASCII bytes stay.
      {"add_header X-A a\rSet-Cookie: b", "location[/]{ }", "invalid header value"},
      {"add_header X-A a\0b"s, "location[/]{ }", "invalid header value"},
      {"add_header X-A a\tb c", "location[/]{ header[X-A=a\tb c] }", nullptr},
      {"add_header X-A caf\xC3\xA9", "location[/]{ header[X-A=caf\xC3\xA9] }", nullptr},
      // A line without a value stays an unlisted skip.
      {"add_header X-A", "location[/]{ }", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ParseResult r = parseConfig(dir.write("site.conf", "location / {\n" + c.line + "\n}\n"));
    ASSERT_TRUE(r) << r.error;
    EXPECT_EQ(describe(*r.vhost), c.expected);
    if (!c.reason) {
      EXPECT_TRUE(r.skipped.empty());
      continue;
    }
    ASSERT_EQ(r.skipped.size(), 1u);
    EXPECT_EQ(r.skipped[0].number, 2u);
    EXPECT_EQ(r.skipped[0].text, c.line);
    EXPECT_EQ(r.skipped[0].reason, c.reason);
  }

  // A refused line leaves the earlier value of its name in place; the rest of the file counts.
  ParseResult r = parseConfig(
      dir.write("site.conf",
                "server_name h.test\nlocation / {\n  add_header X-A good\n"
                "  add_header X-A bad\rvalue\n  add_header X:B v\n  proxy http://a:1\n}\n"));
  ASSERT_TRUE(r) << r.error;
  EXPECT_EQ(describe(*r.vhost), "names=[h.test]; location[/]{ up[http://a:1] header[X-A=good] }");
  ASSERT_EQ(r.skipped.size(), 2u);
  EXPECT_EQ(r.skipped[0].number, 4u);
  EXPECT_EQ(r.skipped[1].number, 5u);
  EXPECT_EQ(r.skipped[1].text, "add_header X:B v");
}

TEST_F(SiteParserTest, WorkedExample) {
  const char* text =
      "#shop front end\n"
      "server_name shop.test shop-alt.test\n"
      "ssl on\n"
      "redirect_http on\n"
      "error_page /srv/errors\n"
      "deny 203.0.113.7\n"
      "allow all\n"
      "redirect /old /new 302\n"
      "\n"
      "location / {\n"
      "    proxy http://127.0.0.1:8080\n"
      "    upstream http://127.0.0.1:8081\n"
      "    websocket on\n"
      "    rate_limit 120\n"
      "    max_body 10mb\n"
      "}\n"
      "\n"
      "location /assets {\n"
      "    static /srv/shop/public\n"
      "    cache 300\n"
      "    add_header Cache-Control public, max-age=300\n"
      "}\n";
  const std::string expected =
      "names=[shop.test,shop-alt.test]; ssl; redirect_http; error_page=[/srv/errors]; "
      "deny[203.0.113.7]; allow[all]; redirect[/old->/new 302]; "
      "location[/]{ up[http://127.0.0.1:8080] up[http://127.0.0.1:8081] websocket rate=120 "
      "max_body=10 }; "
      "location[/assets]{ static[/srv/shop/public] cache=300 "
      "header[Cache-Control=public, max-age=300] }";
  EXPECT_EQ(parse(text), expected);

  // Line ends written as CR LF parse the same.
  std::string crlf;
  for (const char* p = text; *p; ++p) {
    if (*p == '\n') crlf += '\r';
    crlf += *p;
  }
  EXPECT_EQ(parse(crlf), expected);

  ParseResult r = parseConfig(dir.write("example.conf", text));
  ASSERT_TRUE(r);
  EXPECT_EQ(r.vhost->Counters.requests(), 0u);
  EXPECT_EQ(r.vhost->Counters.bytesIn(), 0u);
  EXPECT_EQ(r.vhost->Counters.bytesOut(), 0u);
}

TEST_F(SiteParserTest, LineLimitEndsReading) {
  // A line counts with its line end (CR included) against 65,536 bytes.
  struct Case {
    std::size_t bytes;   // the line's bytes before its line end
    const char* ending;  // "" for a last line without one
    bool fits;
  };
  const Case cases[] = {
      {65'535, "\n", true},    {65'536, "\n", false}, {65'534, "\r\n", true},
      {65'535, "\r\n", false}, {65'535, "", true},    {65'536, "", false},
  };
  for (const auto& c : cases) {
    std::string line = "error_page " + std::string(c.bytes - 11, 'e');
    std::string content = "server_name before.test\nlocation /x {\n" + line + c.ending;
    if (*c.ending) content += "server_name after.test\n";
    ParseResult r = parseConfig(dir.write("long.conf", content));
    ASSERT_TRUE(r) << r.error;
    SCOPED_TRACE(std::to_string(c.bytes) + (*c.ending ? " with a line end" : " at the end"));
    // The block opened before the long line is closed either way.
    ASSERT_EQ(r.vhost->Locations.size(), 1u);
    EXPECT_EQ(r.vhost->ErrorPageDir.size(), c.fits ? c.bytes - 11 : 0u);
    std::vector<std::string> names{"before.test"};
    if (c.fits && *c.ending) names.push_back("after.test");
    EXPECT_EQ(r.vhost->ServerNames, names);
  }
}

TEST_F(SiteParserTest, OpenFailureIsTheOnlyError) {
  const std::string missing = (dir.path() / "missing.conf").string();
  ParseResult r = parseConfig(missing);
  EXPECT_FALSE(r);
  EXPECT_EQ(r.vhost, nullptr);
  EXPECT_EQ(r.error, "open " + missing + ": No such file or directory");

  // A directory opens but cannot be read: reading ends at once, with an empty record.
  r = parseConfig(dir.path().string());
  ASSERT_TRUE(r) << r.error;
  EXPECT_EQ(describe(*r.vhost), "");
}

TEST(ParseNumber, SignedDecimalOrZeroClamped) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  const std::pair<const char*, std::int64_t> cases[] = {
      {"0", 0},
      {"42", 42},
      {"+42", 42},
      {"-42", -42},
      {"007", 7},
      {"", 0},
      {"+", 0},
      {"-", 0},
      {" 1", 0},
      {"1 ", 0},
      {"1.5", 0},
      {"0x10", 0},
      {"1_000", 0},
      {"1,000", 0},
      {"10MB", 0},
      {"--1", 0},
      {"9223372036854775807", kMax},
      {"9223372036854775808", kMax},
      {"99999999999999999999999", kMax},
      {"-9223372036854775808", kMin},
      {"-9223372036854775809", kMin},
      {"-99999999999999999999999", kMin},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(parseNumber(text), value) << text;
}

}  // namespace
}  // namespace tc
