/*
 * Checks the per-site rules that run on a request: admission by client address, the choice of a
 * redirect rule, and the redirect answer itself. Both rule lists are read in order and the first
 * match decides, so their order matters. For a redirect, matchRedirect picks the rule,
 * redirectLocation turns its target into the header value, and sendRedirect writes status, headers
 * and body, which a RecordingWriter captures here.
 */
#include "proxy/rules.hpp"

#include <gtest/gtest.h>

#include "support/recording_writer.hpp"

namespace tc {
namespace {

struct IPCase {
  std::vector<IPRule> rules;
  std::string client;
  bool admitted;
};

TEST(CheckIPRules, Table) {
  const IPRule allow1{"10.0.0.1", true};
  const IPRule deny5{"10.0.0.5", false};
  const IPRule allowAll{"all", true};
  const IPRule denyAll{"all", false};
  const IPRule allowNet{"192.168.1.*", true};
  const IPRule allowNetNoStar{"192.168.1", true};
  const IPRule deny9{"203.0.113.9", false};
  const std::vector<IPCase> cases = {
      {{}, "198.51.100.1", true},
      // One allow rule: prefix match admits, everyone else is refused.
      {{allow1}, "10.0.0.1", true},
      {{allow1}, "10.0.0.15", true},
      {{allow1}, "10.0.0.2", false},
      // Deny then allow all.
      {{deny5, allowAll}, "10.0.0.5", false},
      {{deny5, allowAll}, "10.0.0.50", false},
      {{deny5, allowAll}, "10.0.0.6", true},
      // The first matching rule decides.
      {{denyAll, allow1}, "10.0.0.1", false},
      {{allowNet}, "192.168.1.7", true},
      {{allowNet}, "192.168.10.7", false},
      {{allowNet}, "10.0.0.1", false},
      {{allowNetNoStar}, "192.168.10.7", true},
      // A lone deny rule admits everyone it does not match.
      {{deny9}, "203.0.113.1", true},
      {{deny9}, "203.0.113.9", false},
      {{deny9}, "203.0.113.90", false},
      // "*" alone and an empty pattern match every client; only a final "*" is dropped.
      {{{"*", false}}, "2001:db8::1", false},
      {{{"", true}}, "10.1.2.3", true},
      {{{"10.*.0.1", true}}, "10.5.0.1", false},
      {{{"10.*.0.1", true}}, "10.*.0.1", true},
      // "all" is only the lower-case word.
      {{{"ALL", true}}, "10.0.0.1", false},
      {{{"2001:db8::", true}}, "2001:db8::7", true},
  };
  for (const auto& c : cases) {
    std::string desc;
    for (const auto& r : c.rules) desc += (r.Allow ? "allow " : "deny ") + r.IP + "; ";
    EXPECT_EQ(checkIPRules(c.client, c.rules), c.admitted) << desc << "client " << c.client;
  }
}

// The prefix need not end at a path segment, so "/old" also takes "/older". Order outweighs
// length: "/a/b/c" goes to "/first" because "/a" is listed before the longer "/a/b", which is
// never reached. A null target in the table stands for a path that no rule matches.
TEST(MatchRedirect, FirstPrefixWins) {
  const std::vector<RedirectRule> rules = {
      {"/old", "/new", 301}, {"/a", "/first", 302}, {"/a/b", "/second", 307}};
  const std::vector<std::pair<std::string, const char*>> cases = {
      {"/old", "/new"},      {"/old/page", "/new"}, {"/older", "/new"},
      {"/a/b/c", "/first"},  {"/a", "/first"},      {"/b", nullptr},
      {"/ol", nullptr},      {"", nullptr},
  };
  for (const auto& [path, to] : cases) {
    const RedirectRule* r = matchRedirect(rules, path);
    if (!to) {
      EXPECT_EQ(r, nullptr) << path;
      continue;
    }
    ASSERT_NE(r, nullptr) << path;
    EXPECT_EQ(r->To, to) << path;
  }
  EXPECT_EQ(matchRedirect({}, "/x"), nullptr);
  // Every path starts with the empty prefix, so such a rule hides all rules listed after it.
  const std::vector<RedirectRule> catchAll = {{"", "/home", 301}};
  EXPECT_NE(matchRedirect(catchAll, "/anything"), nullptr);
}

// A relative target replaces what follows the last slash of the request path: "/docs/intro" with
// "../x" becomes "/docs/../x" and is cleaned to "/x". Steps above the root are dropped, and an
// empty request path counts as "/".
TEST(RedirectLocation, ResolvesCleansAndEscapes) {
  struct Case {
    std::string requestPath, target, location;
  };
  // A final slash survives cleaning, so an empty target gives "/docs/", whereas "." gives
  // "/docs/." and ends up as "/docs". Two leading slashes announce a host only if a name follows:
  // "//" and "///x//y" are cleaned as paths, but "//cdn.example.com/a/../b" is left alone.
  const std::vector<Case> cases = {
      {"/docs/intro", "new-page", "/docs/new-page"},
      {"/docs/intro", "/new", "/new"},
      {"/docs/", "new-page", "/docs/new-page"},
      {"", "x", "/x"},
      {"/docs/intro", "", "/docs/"},
      {"/docs/intro", ".", "/docs"},
      {"/docs/intro", "../x", "/x"},
      {"/docs/intro", "../../../x", "/x"},
      {"/docs/intro", "a/./b//c/", "/docs/a/b/c/"},
      {"/docs/intro", "//", "/"},
      {"/docs/intro", "///x//y", "/x/y"},
      // The query is split off before cleaning and kept as written.
      {"/docs/intro", "/new?x=1", "/new?x=1"},
      {"/docs/intro", "sub/../p?q=a/../b", "/docs/p?q=a/../b"},
      {"/docs/intro", "?page=2", "/docs/?page=2"},
      // Targets with a scheme or a host are used as written.
      {"/docs/intro", "https://example.com/a/../b", "https://example.com/a/../b"},
      {"/docs/intro", "//cdn.example.com/a/../b", "//cdn.example.com/a/../b"},
      {"/docs/intro", "mailto:ops@example.com", "mailto:ops@example.com"},
      // Not a reference at all: used unchanged.
      {"/docs/intro", "1x:page/../x", "1x:page/../x"},
      {"/docs/intro", "a/%zz/../b", "a/%zz/../b"},
      // Bytes of 0x80 and above become lower-case escapes, relative or not.
      {"/docs/intro", "caf\xc3\xa9", "/docs/caf%c3%a9"},
      {"/docs/intro", "https://b\xc3\xbc.example/\xe2\x82\xac", "https://b%c3%bc.example/%e2%82%ac"},
      {"/docs/intro", "/a%20b", "/a%20b"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(redirectLocation(c.requestPath, c.target), c.location)
        << "from " << c.requestPath << " to " << c.target;
}

// path is copied before the argument is moved into rawPath; in the reverse order it would be read
// after the move. Both fields get the same text, so this helper suits only paths without escapes.
http::Request requestFor(std::string method, std::string path) {
  http::Request req;
  req.method = std::move(method);
  req.path = path;
  req.rawPath = std::move(path);
  return req;
}

// GET gets the type and a short link, and HEAD gets the same type without the body. Other methods
// get neither, and "get" is one of them because method names are case-sensitive.
TEST(SendRedirect, BodyAndContentTypeByMethod) {
  struct Case {
    std::string method;
    bool contentType;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"GET", true, "<a href=\"/new\">Moved Permanently</a>.\n\n"},
      {"HEAD", true, ""},
      {"POST", false, ""},
      {"get", false, ""},
  };
  for (const auto& c : cases) {
    test::RecordingWriter w;
    test::runAwaitable(sendRedirect(w, requestFor(c.method, "/old"), "/new", 301));
    EXPECT_EQ(w.status, 301) << c.method;
    EXPECT_EQ(w.sentHeader.get("Location"), "/new") << c.method;
    EXPECT_EQ(w.sentHeader.has("Content-Type"), c.contentType) << c.method;
    if (c.contentType) {
      EXPECT_EQ(w.sentHeader.get("Content-Type"), "text/html; charset=utf-8") << c.method;
    }
    EXPECT_EQ(w.body, c.body) << c.method;
  }
}

// Codes that do not have three digits, such as 99, 1000 or a negative one, fall back to 301, and
// the phrase in the body follows the code that is sent. 399 is passed on although it has no
// phrase, which leaves the link text empty.
TEST(SendRedirect, CodesAndReasonPhrases) {
  const std::vector<std::tuple<std::int64_t, int, std::string>> cases = {
      {302, 302, "Found"},
      {307, 307, "Temporary Redirect"},
      {308, 308, "Permanent Redirect"},
      {0, 301, "Moved Permanently"},      // a non-numeric code in the site file
      {99, 301, "Moved Permanently"},
      {1000, 301, "Moved Permanently"},
      {-302, 301, "Moved Permanently"},
      {399, 399, ""},  // no standard phrase
  };
  for (const auto& [given, sent, phrase] : cases) {
    test::RecordingWriter w;
    test::runAwaitable(sendRedirect(w, requestFor("GET", "/"), "/t", given));
    EXPECT_EQ(w.status, sent) << given;
    EXPECT_EQ(w.body, "<a href=\"/t\">" + phrase + "</a>.\n\n") << given;
  }
}

// The same resolved target is escaped differently in each place. The header turns the two bytes of
// the accented letter into %c3%a9 and leaves quotes and angle brackets alone; the body keeps those
// bytes and escapes the HTML characters instead.
TEST(SendRedirect, EscapesTargetInBodyAndHeader) {
  test::RecordingWriter w;
  test::runAwaitable(
      sendRedirect(w, requestFor("GET", "/docs/intro"), "caf\xc3\xa9?a=1&b=\"<'>\"", 302));
  EXPECT_EQ(w.sentHeader.get("Location"), "/docs/caf%c3%a9?a=1&b=\"<'>\"");
  EXPECT_EQ(w.body,
            "<a href=\"/docs/caf\xc3\xa9?a=1&amp;b=&#34;&lt;&#39;&gt;&#34;\">Found</a>.\n\n");
}

// A type set by the caller describes a body of the caller's own, so the HTML link is left out even
// for GET, while the status and Location are still sent.
TEST(SendRedirect, ExistingContentTypeSuppressesBody) {
  test::RecordingWriter w;
  w.header().set("Content-Type", "application/json");
  w.header().set("X-Extra", "kept");
  test::runAwaitable(sendRedirect(w, requestFor("GET", "/"), "https://example.com/", 301));
  EXPECT_EQ(w.sentHeader.get("Content-Type"), "application/json");
  EXPECT_EQ(w.sentHeader.get("X-Extra"), "kept");
  EXPECT_EQ(w.sentHeader.get("Location"), "https://example.com/");
  EXPECT_TRUE(w.body.empty());
}

TEST(SendRedirect, RelativeTargetUsesClientEscaping) {
  // A decoded "?" in the request path must not end up splitting the target.
  http::Request req;
  req.method = "GET";
  // path is the decoded form of rawPath. Resolving against rawPath keeps "/a%3Fb%20c/" and appends
  // "next"; with path, everything after "/a" would be read as a query.
  req.path = "/a?b c/intro";
  req.rawPath = "/a%3Fb%20c/intro";
  test::RecordingWriter w;
  test::runAwaitable(sendRedirect(w, req, "next", 301));
  EXPECT_EQ(w.sentHeader.get("Location"), "/a%3Fb%20c/next");
}

}  // namespace
}  // namespace tc
