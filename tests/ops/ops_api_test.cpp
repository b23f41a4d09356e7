/*
 * Tests the operations API from the bottom up: the writers for numbers and JSON documents, the
 * token comparison and the port parser, then the router through a RecordingWriter without a
 * socket, and last serveOpsAPI over real loopback connections. Port and token come from the
 * environment, which the tests set with ScopedEnv for the length of a scope, before the server
 * task runs. In the network tests client and server share one io_context, so neither side's
 * coroutines get on unless the test runs the loop.
 */
#include "ops/ops_api.hpp"

#include <charconv>

#include "ops/host_counters.hpp"
#include "ops_test_util.hpp"

namespace tc::test {
namespace {

// The text is the shortest one that reads back as the same double, and it has no exponent: 1e-7
// becomes 0.0000001 and 1e21 is written out with its 21 zeros, while 0.1 + 0.2 needs 17 digits.
TEST(JsonNumber, ShortestRoundTripInPlainNotation) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0.0, "0"},
      {0.4, "0.4"},
      {12.0, "12"},
      {12.5, "12.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e-7, "0.0000001"},
      {123456.789012345, "123456.789012345"},
      {100000.0, "100000"},
      {1e21, "1000000000000000000000"},
      {3.0000000001, "3.0000000001"},
  };
  for (const auto& c : cases) {
    std::string out;
    appendJsonNumber(out, c.value);
    EXPECT_EQ(out, c.text) << c.value;
    double back = 0;
    std::from_chars(out.data(), out.data() + out.size(), back);
    // An exact comparison on purpose: the round trip must not change even the last bit.
    EXPECT_EQ(back, c.value);
  }
}

TEST(HealthBody, RoundsUptimeToWholeSecondsWithoutLineEnd) {
  EXPECT_EQ(healthBody(0, 0.4), R"({"status":"ok","version":"4.0.0","uptime":0,"vhosts":0})");
  EXPECT_EQ(healthBody(2, 1234.6), R"({"status":"ok","version":"4.0.0","uptime":1235,"vhosts":2})");
  // Halves go to the even neighbour, as printf does.
  EXPECT_EQ(healthBody(1, 2.5), R"({"status":"ok","version":"4.0.0","uptime":2,"vhosts":1})");
}

// An entry holds bytes in, bytes out and requests, in that order. The three numbers differ so that
// a mix-up would show. The document ends with a line feed, which the raw string cannot show on one
// line and a second literal adds.
TEST(StatsDocument, ExactBytes) {
  CounterSnapshot counters = {
      {"a.example", {3, 2, 1}},
      {"b<&>.example", {30, 20, 10}},
  };
  EXPECT_EQ(statsDocument(counters, true, 12.25),
            R"({"dashboard_sync":true,"stats":{"a.example":{"bytes_in":3,"bytes_out":2,)"
            R"("requests":1},"b\u003c\u0026\u003e.example":{"bytes_in":30,"bytes_out":20,)"
            R"("requests":10}},"uptime":12.25,"version":"4.0.0","vhosts":2})"
            "\n");
  EXPECT_EQ(statsDocument({}, false, 7),
            R"({"dashboard_sync":false,"stats":{},"uptime":7,"version":"4.0.0","vhosts":0})"
            "\n");
}

// Covers the near misses: other case, one character too many, one too few, and an empty text on
// either side.
TEST(TokenMatches, ExactLengthAndBytes) {
  const struct {
    const char* given;
    const char* expected;
    bool match;
  } cases[] = {
      {"relay-console-ticket", "relay-console-ticket", true},
      {"Relay-console-ticket", "relay-console-ticket", false},
      {"relay-console-ticketx", "relay-console-ticket", false},
      {"relay-console-ticke", "relay-console-ticket", false},
      {"", "relay-console-ticket", false},
      {"", "", true},
      {"x", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(tokenMatches(c.given, c.expected), c.match) << c.given;
}

// Leading zeros are still decimal, so "08080" is 8080, and 0 is a valid result, which is why
// failure needs an optional. A value past 65535 is refused, also when the digits would overflow a
// wider integer.
TEST(PortText, DecimalPortsOnly) {
  EXPECT_EQ(parsePortText("9090"), 9090);
  EXPECT_EQ(parsePortText("0"), 0);
  EXPECT_EQ(parsePortText("65535"), 65535);
  EXPECT_EQ(parsePortText("08080"), 8080);
  for (const char* bad : {"", "65536", "-1", "90 90", "abc", ":9090", "99999999999999999999"})
    EXPECT_FALSE(parsePortText(bad).has_value()) << bad;
}

class OpsRouterTest : public ::testing::Test {
 protected:
  // The dashboard flag is what the router reports as "dashboard_sync" in /stats.
  std::unique_ptr<RecordingWriter> call(
      std::string method, std::string path,
      std::vector<std::pair<std::string, std::string>> headers = {}, bool dashboard = false) {
    return callOps(ioc, server, std::move(method), std::move(path), std::move(headers), dashboard);
  }

  // Splits a /stats body around the uptime, which the test cannot fix.
  static void expectStats(const std::string& body, const std::string& before,
                          const std::string& after) {
    // An ASSERT needs a function that returns void, and it leaves only this helper, not the
    // calling test. It protects the subtractions below, which would wrap round on a body that is
    // too short.
    ASSERT_GT(body.size(), before.size() + after.size()) << body;
    EXPECT_EQ(body.substr(0, before.size()), before);
    EXPECT_EQ(body.substr(body.size() - after.size()), after);
    const std::string uptime =
        body.substr(before.size(), body.size() - before.size() - after.size());
    double v = -1;
    auto r = std::from_chars(uptime.data(), uptime.data() + uptime.size(), v);
    // The number has to fill the whole gap: from_chars stops at the first character it cannot use,
    // so without the pointer check a text like "1.5x" would pass.
    EXPECT_TRUE(r.ec == std::errc() && r.ptr == uptime.data() + uptime.size()) << uptime;
    EXPECT_GE(v, 0.0);
  }

  asio::io_context ioc;
  std::shared_ptr<ProxyServer> server = makeServer(ioc);
};

TEST_F(OpsRouterTest, StatsOfASiteWithTwoNames) {
  // Unset for the test, so that a token in the environment of the test run cannot replace the
  // fallback token.
  ScopedEnv token("TC_PROXY_TOKEN", std::nullopt);
  // One record under two names: /stats lists both in sorted order with the same numbers, and
  // "vhosts" counts names, not sites.
  auto site = makeSite({"www.example.com", "example.com"});
  site->Counters.shard(0).Requests = 5;
  site->Counters.shard(0).BytesIn = 100;
  site->Counters.shard(0).BytesOut = 2000;
  server->swapHostTable(tableOf({site}));

  auto w = call("GET", "/stats", {{"X-Proxy-Token", "relay-console-ticket"}}, true);
  EXPECT_EQ(w->status, 200);
  EXPECT_EQ(w->headers.get("Content-Type"), "application/json");
  expectStats(w->body,
              R"({"dashboard_sync":true,"stats":{"example.com":{"bytes_in":100,"bytes_out":2000,)"
              R"("requests":5},"www.example.com":{"bytes_in":100,"bytes_out":2000,"requests":5}},)"
              R"("uptime":)",
              R"(,"version":"4.0.0","vhosts":2})"
              "\n");

  // A reload brings fresh records, so every counter starts again from zero.
  server->swapHostTable(tableOf({makeSite({"www.example.com", "example.com"})}));
  w = call("GET", "/stats", {{"X-Proxy-Token", "relay-console-ticket"}});
  expectStats(w->body,
              R"({"dashboard_sync":false,"stats":{"example.com":{"bytes_in":0,"bytes_out":0,)"
              R"("requests":0},"www.example.com":{"bytes_in":0,"bytes_out":0,"requests":0}},)"
              R"("uptime":)",
              R"(,"version":"4.0.0","vhosts":2})"
              "\n");
}

TEST_F(OpsRouterTest, EmptyTable) {
  ScopedEnv token("TC_PROXY_TOKEN", std::nullopt);
  // No table was swapped in, so this is the answer of a server as it is before its first host
  // table.
  auto w = call("GET", "/stats", {{"X-Proxy-Token", "relay-console-ticket"}});
  EXPECT_EQ(w->status, 200);
  expectStats(w->body, R"({"dashboard_sync":false,"stats":{},"uptime":)",
              R"(,"version":"4.0.0","vhosts":0})"
              "\n");

  w = call("GET", "/health");
  EXPECT_EQ(w->status, 200);
  EXPECT_EQ(w->headers.get("Content-Type"), "application/json");
  const std::string prefix = R"({"status":"ok","version":"4.0.0","uptime":)";
  EXPECT_EQ(w->body.substr(0, prefix.size()), prefix);
  // The tail ,"vhosts":0} is 12 characters long, which holds for a count of one digit. It also
  // shows that the health body has no line feed at the end, unlike /stats.
  EXPECT_EQ(w->body.substr(w->body.size() - 12), R"(,"vhosts":0})");
}

TEST_F(OpsRouterTest, HealthCountsHostNamesForAnyMethod) {
  server->swapHostTable(tableOf({makeSite({"a.test", "b.test"}), makeSite({"c.test"})}));
  for (const char* method : {"GET", "POST", "HEAD", "DELETE"}) {
    auto w = call(method, "/health");
    EXPECT_EQ(w->status, 200) << method;
    EXPECT_EQ(w->body.back(), '}');
    // Two names and one name make 3, although the table holds only two sites.
    EXPECT_EQ(w->body.substr(w->body.size() - 12), R"(,"vhosts":3})");
  }
}

// TC_PROXY_TOKEN decides when it has a value, and then the fallback token is refused. Unset or
// empty, it leaves the fallback token in force. The header name is matched without regard to case,
// the token with it.
TEST_F(OpsRouterTest, TokenRules) {
  const struct {
    std::optional<std::string> env;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  } cases[] = {
      {std::nullopt, {{"X-Proxy-Token", "relay-console-ticket"}}, 200},
      {"", {{"X-Proxy-Token", "relay-console-ticket"}}, 200},
      {std::nullopt, {{"x-proxy-token", "relay-console-ticket"}}, 200},
      {std::nullopt, {}, 401},
      {std::nullopt, {{"X-Proxy-Token", "RELAY-CONSOLE-TICKET"}}, 401},
      {std::nullopt, {{"X-Proxy-Token", "relay-console-ticket!"}}, 401},
      {std::nullopt, {{"X-Proxy-Token", "relay-console-ticke"}}, 401},
      {std::nullopt, {{"X-Proxy-Token", ""}}, 401},
      {"s3cret", {{"X-Proxy-Token", "s3cret"}}, 200},
      {"s3cret", {{"X-Proxy-Token", "relay-console-ticket"}}, 401},
      // The first value counts.
      {"s3cret", {{"X-Proxy-Token", "s3cret"}, {"X-Proxy-Token", "other"}}, 200},
      {"s3cret", {{"X-Proxy-Token", "other"}, {"X-Proxy-Token", "s3cret"}}, 401},
  };
  for (const auto& c : cases) {
    // Lives for one turn of the loop, so each case starts from the environment that was there
    // before the test.
    ScopedEnv token("TC_PROXY_TOKEN", c.env);
    auto w = call("GET", "/stats", c.headers);
    SCOPED_TRACE(c.env.value_or("<unset>") + " / " +
                 (c.headers.empty() ? std::string("<none>") : c.headers[0].second));
    EXPECT_EQ(w->status, c.status);
    if (c.status == 401) {
      EXPECT_EQ(w->body, "Unauthorized\n");
      EXPECT_EQ(w->headers.get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(w->headers.get("X-Content-Type-Options"), "nosniff");
    }
  }
}

TEST_F(OpsRouterTest, FallbackTokenIsASetting) {
  ScopedEnv token("TC_PROXY_TOKEN", std::nullopt);
  Settings s;
  s.statsFallbackToken = "site-specific";
  // Replaces the fixture's server. call() reads the member each time, so the requests below go to
  // the new one.
  server = makeServer(ioc, s);
  EXPECT_EQ(call("GET", "/stats", {{"X-Proxy-Token", "site-specific"}})->status, 200);
  EXPECT_EQ(call("GET", "/stats", {{"X-Proxy-Token", "relay-console-ticket"}})->status, 401);
}

TEST_F(OpsRouterTest, EveryOtherPathIsNotFound) {
  // Paths are matched as a whole and with their case: a trailing slash, a longer word or a capital
  // letter is enough for a 404.
  for (const char* path : {"/", "/health/", "/stats/", "/healthz", "/Health", "/metrics/"}) {
    auto w = call("GET", path);
    EXPECT_EQ(w->status, 404) << path;
    EXPECT_EQ(w->body, "404 page not found\n") << path;
    EXPECT_EQ(w->headers.get("Content-Type"), "text/plain; charset=utf-8");
  }
}

TEST(ServeOpsAPI, AnswersOverTheNetwork) {
  asio::io_context ioc;
  // A port that nobody listens on at this moment, so the server can take it a little later.
  const auto port = std::to_string(closedPort());
  ScopedEnv env("TC_STATS_PORT", port);
  ScopedEnv token("TC_PROXY_TOKEN", "t0ken");
  auto server = makeServer(ioc);
  server->swapHostTable(tableOf({makeSite({"x.test"})}));
  ::testing::internal::CaptureStderr();
  asio::co_spawn(ioc, serveOpsAPI(server, false), asio::detached);
  // The spawned task does nothing until the loop runs. This short run lets it open its port and
  // write its line while stderr is still captured.
  runFor(ioc, 20ms);
  EXPECT_EQ(logMessages(::testing::internal::GetCapturedStderr()),
            std::vector<std::string>{"[Proxy] Stats API on :" + port});

  const std::string base = "http://127.0.0.1:" + port;
  // fetchOn is given the same loop, so the server can answer while the client waits.
  auto health = fetchOn(ioc, "POST", base + "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(health.body.substr(health.body.size() - 12), R"(,"vhosts":1})");

  auto stats = fetchOn(ioc, "GET", base + "/stats", {{"x-proxy-token", "t0ken"}});
  EXPECT_EQ(stats.status, 200);
  const std::string prefix =
      R"({"dashboard_sync":false,"stats":{"x.test":{"bytes_in":0,"bytes_out":0,"requests":0}},)"
      R"("uptime":)";
  EXPECT_EQ(stats.body.substr(0, prefix.size()), prefix);
  EXPECT_EQ(stats.body.back(), '\n');

  auto refused = fetchOn(ioc, "GET", base + "/stats");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, "Unauthorized\n");
  EXPECT_EQ(refused.headers.get("X-Content-Type-Options"), "nosniff");

  auto missing = fetchOn(ioc, "GET", base + "/health/");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
}

TEST(ServeOpsAPI, PortInUseEndsOnlyTheTask) {
  asio::io_context ioc;
  // Holds the port for the whole test, so the server cannot listen on it.
  tcp::acceptor taken(ioc, tcp::endpoint(tcp::v6(), 0));
  const auto port = std::to_string(taken.local_endpoint().port());
  ScopedEnv env("TC_STATS_PORT", port);
  auto server = makeServer(ioc);
  ::testing::internal::CaptureStderr();
  // Returns only because the task ends by itself when it cannot listen. The one line that is
  // expected names the port, so the failure adds no line of its own.
  runToEnd(ioc, serveOpsAPI(server, false));
  const auto lines = logMessages(::testing::internal::GetCapturedStderr());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[Proxy] Stats API on :" + port);
}

TEST(ServeOpsAPI, UnusablePortTextEndsTheTaskAfterTheLogLine) {
  asio::io_context ioc;
  ScopedEnv env("TC_STATS_PORT", "not-a-port");
  ::testing::internal::CaptureStderr();
  runToEnd(ioc, serveOpsAPI(makeServer(ioc), false));
  const auto lines = logMessages(::testing::internal::GetCapturedStderr());
  ASSERT_EQ(lines.size(), 1u);
  // The line repeats the text of the variable as it was given, not a parsed number.
  EXPECT_EQ(lines[0], "[Proxy] Stats API on :not-a-port");
}

// What the server sent on a raw connection, and whether it has closed it.
struct Received {
  std::string bytes;
  bool closed = false;
};

// The result is shared, so test and coroutine can each hold it for as long as they need. The
// socket is only referred to and has to stay alive while this reads.
awaitable<void> readUntilClosed(tcp::socket& sock, std::shared_ptr<Received> into) {
  char buf[4096];
  while (true) {
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    // Bytes are kept before the error is looked at, since a read may report both. as_tuple hands
    // the error over as a value, so the end of the stream does not throw.
    into->bytes.append(buf, n);
    if (ec) {
      // Set on any read error, so a reset connection counts as closed just like an orderly end.
      into->closed = true;
      co_return;
    }
  }
}

// The operations API on a free port of the given loop, with the given settings.
unsigned short startOpsAPI(asio::io_context& ioc, Settings s) {
  const unsigned short port = closedPort();
  ScopedEnv env("TC_STATS_PORT", std::to_string(port));
  ::testing::internal::CaptureStderr();
  asio::co_spawn(ioc, serveOpsAPI(makeServer(ioc, std::move(s)), false), asio::detached);
  // The variable is restored when this function returns, so the task has to read it and open its
  // port during this run. The capture around it keeps the start-up line out of the test output.
  runFor(ioc, 20ms);
  ::testing::internal::GetCapturedStderr();
  return port;
}

tcp::endpoint loopback(unsigned short port) {
  return tcp::endpoint(asio::ip::address_v4::loopback(), port);
}

TEST(ServeOpsAPI, SilentConnectionIsClosedAtTheReadTimeout) {
  asio::io_context ioc;
  Settings s;
  s.readTimeout = 200ms;
  const unsigned short port = startOpsAPI(ioc, s);
  tcp::socket silent(ioc);
  silent.connect(loopback(port));
  auto got = std::make_shared<Received>();
  // Reads from the start but sends nothing, so the server sees an open connection without a
  // request.
  asio::co_spawn(ioc, readUntilClosed(silent, got), asio::detached);
  // Far less than the 30 s default, so only the configured time-out can close it.
  EXPECT_TRUE(runUntil(ioc, [&] { return got->closed; }, 5s));
  // The server may send something before it closes, but not a success answer to a request that
  // never came.
  EXPECT_EQ(got->bytes.find("200"), std::string::npos) << got->bytes;
}

// The two connections that fill the cap stay silent. The read time-out keeps its 30 s default
// here, so within the test a place becomes free only when the client closes one.
TEST(ServeOpsAPI, ConnectionsBeyondTheCapWaitUntilOneCloses) {
  asio::io_context ioc;
  Settings s;
  s.opsMaxConnections = 2;
  const unsigned short port = startOpsAPI(ioc, s);
  tcp::socket first(ioc), second(ioc), third(ioc);
  first.connect(loopback(port));
  second.connect(loopback(port));
  // Gives the server time to accept both and reach its cap before the third connects.
  runFor(ioc, 50ms);

  // The kernel completes the handshake from the backlog; the server does not take it yet.
  third.connect(loopback(port));
  // Succeeds although the server has not accepted the connection: the kernel buffers the request
  // until then. "Connection: close" makes the server end the connection after its answer, and
  // got->closed depends on that.
  asio::write(third, asio::buffer(std::string_view(
                         "GET /health HTTP/1.1\r\nHost: ops\r\nConnection: close\r\n\r\n")));
  auto got = std::make_shared<Received>();
  asio::co_spawn(ioc, readUntilClosed(third, got), asio::detached);
  runFor(ioc, 300ms);
  EXPECT_TRUE(got->bytes.empty()) << got->bytes;

  // Frees one place. The server notices when the loop runs again, then takes the third connection
  // and finds its request already waiting.
  first.close();
  ASSERT_TRUE(runUntil(ioc, [&] { return got->closed; }));
  EXPECT_EQ(got->bytes.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_NE(got->bytes.find(R"("status":"ok")"), std::string::npos);
}

}  // namespace
}  // namespace tc::test
