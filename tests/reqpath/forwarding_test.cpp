// What the upstream receives and what the client gets back from a forwarded request.
#include "reqpath/reqpath.hpp"

namespace tc::test {
namespace {

// The client forges the forwarding fields and adds fields meant for one hop only. The proxy must
// replace the first kind with what it knows itself, drop the second, and pass on end-to-end fields
// such as Cookie, Authorization and Forwarded unchanged.
TEST_F(ReqPath, OutgoingRequestFields) {
  Response r = rawRequest(
      "GET /a%2Fb?q=1&r=%20 HTTP/1.1\r\nHost: App.Test:8080\r\n"
      "X-Forwarded-For: 198.51.100.1\r\nX-Real-IP: 198.51.100.2\r\n"
      "X-Forwarded-Host: evil.test\r\nX-Forwarded-Proto: https\r\n"
      "Connection: X-Secret, close\r\nX-Secret: s\r\nKeep-Alive: timeout=5\r\n"
      "Proxy-Connection: keep-alive\r\nUpgrade: h2c\r\nTe: deflate, trailers\r\n"
      "Proxy-Authorization: Basic eA==\r\nCookie: sid=1\r\nAuthorization: Bearer t\r\n"
      "Forwarded: for=198.51.100.3\r\n\r\n");
  EXPECT_EQ(r.status, 200);
  Received got = upstream->last();
  EXPECT_EQ(got.method, "GET");
  // The client's own escaping and query; the upstream address's path and query are ignored.
  EXPECT_EQ(got.target, "/a%2Fb?q=1&r=%20");
  const std::pair<const char*, const char*> expected[] = {
      {"Host", "App.Test:8080"},
      {"X-Forwarded-Host", "App.Test:8080"},
      {"X-Forwarded-Proto", "http"},
      {"X-Real-Ip", "127.0.0.1"},
      {"X-Forwarded-For", "127.0.0.1"},
      {"Te", "trailers"},
      {"Accept-Encoding", "gzip"},
      {"Cookie", "sid=1"},
      {"Authorization", "Bearer t"},
      {"Forwarded", "for=198.51.100.3"},
  };
  for (auto [name, value] : expected) {
    // The count matters as much as the value: a forged field sent along beside the proxy's own
    // could still win at the upstream.
    EXPECT_EQ(got.count(name), 1u) << name;
    EXPECT_EQ(got.get(name), value) << name;
  }
  // X-Secret goes because Connection names it. Upgrade goes because Connection does not name it
  // here; compare the websocket request further down. The client sent no User-Agent, and the proxy
  // must not make one up.
  for (const char* gone : {"X-Secret", "Keep-Alive", "Proxy-Connection", "Upgrade",
                           "Proxy-Authorization", "User-Agent", "Transfer-Encoding", "Trailer"})
    EXPECT_EQ(got.count(gone), 0u) << gone;
  // Only a "Connection: close" may remain for the upstream hop; nothing of the client's.
  for (const auto& v : fieldValues(got.headers, "Connection")) EXPECT_EQ(v, "close");
}

// Targets must arrive byte for byte: a bare "?" stays, and %7E is not turned into "~".
TEST_F(ReqPath, TargetsAndNamedFieldsTable) {
  struct Case {
    std::string target;
    std::string extra;
    std::string wantTarget;
    const char* absent;  // a field the upstream must not see
  } cases[] = {
      // Naming a forwarding field in Connection does not remove what the proxy sets.
      {"/plain", "", "/plain", nullptr},
      {"/empty-query?", "", "/empty-query?", nullptr},
      {"/p%20q/%7Euser", "", "/p%20q/%7Euser", nullptr},
      {"/named", "Connection: X-Real-IP, close\r\n", "/named", nullptr},
      {"/named2", "Connection: close, x-forwarded-for, X-Hop\r\nX-Hop: 1\r\n", "/named2", "X-Hop"},
      {"/ua", "User-Agent: probe/1\r\n", "/ua", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // Rows that bring their own Connection field already include close. The others get it added
    // here, so no request carries two Connection fields.
    std::string extra = c.extra.starts_with("Connection") ? c.extra : c.extra + "Connection: close\r\n";
    Response r = rawRequest("GET " + c.target + " HTTP/1.1\r\nHost: app.test\r\n" + extra + "\r\n");
    EXPECT_EQ(r.status, 200);
    Received got = upstream->last();
    EXPECT_EQ(got.target, c.wantTarget);
    if (c.absent) {
      EXPECT_EQ(got.count(c.absent), 0u);
    }
    EXPECT_EQ(got.get("X-Real-Ip"), "127.0.0.1");
    EXPECT_EQ(got.get("X-Forwarded-For"), "127.0.0.1");
  }
  // Relies on the /ua row being the last in the table, as last() only knows the latest request.
  EXPECT_EQ(upstream->last().get("User-Agent"), "probe/1");
}

// When the client names no coding, the proxy asks for gzip on its own account and must hide that
// from the client. When the client asked for gzip, the encoded body belongs to it and passes
// through untouched.
TEST_F(ReqPath, TransparentGzipOnlyWhenTheProxyAskedForIt) {
  const std::string text(5000, 'z');
  struct Case {
    const char* what;
    std::string method;
    std::string extra;
    const char* upstreamAE;  // Accept-Encoding the upstream sees ("" none)
    // Only looked at when upstreamAE is "gzip"; without gzip there is nothing to decode.
    bool decoded;
  } cases[] = {
      {"proxy asks and decodes", "GET", "", "gzip", true},
      {"client's own Accept-Encoding", "GET", "Accept-Encoding: gzip\r\n", "gzip", false},
      {"Range: nothing added", "GET", "Range: bytes=0-\r\n", "", true},
      {"HEAD: nothing added", "HEAD", "", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Taken anew for each row, since the counter keeps growing through the whole test.
    const auto bytesOut = site("app.test")->Counters.bytesOut();
    Response r = rawRequest(c.method + " /z/gzip HTTP/1.1\r\nHost: app.test\r\n" + c.extra +
                                "Connection: close\r\n\r\n",
                            c.method == "HEAD");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(upstream->last().get("Accept-Encoding"), c.upstreamAE);
    // A HEAD answer has no body to compare, so this row only checks what was asked of the
    // upstream.
    if (c.method == "HEAD") continue;
    if (std::string(c.upstreamAE) == "gzip" && c.decoded) {
      EXPECT_EQ(r.body, text);
      EXPECT_FALSE(r.has("Content-Encoding"));
      // The upstream's length is gone; the server may state the decoded one it buffered.
      if (r.has("Content-Length")) {
        EXPECT_EQ(r.get("Content-Length"), std::to_string(text.size()));
      }
      EXPECT_EQ(site("app.test")->Counters.bytesOut(), bytesOut);  // no declared length left
    } else if (std::string(c.upstreamAE) == "gzip") {
      EXPECT_EQ(r.body, gzipText(text));
      EXPECT_EQ(r.get("Content-Encoding"), "gzip");
      EXPECT_EQ(r.get("Content-Length"), std::to_string(r.body.size()));
      // Relayed as it is, the body keeps its declared length, so the compressed size is what gets
      // counted.
      EXPECT_EQ(site("app.test")->Counters.bytesOut(), bytesOut + r.body.size());
    } else {
      EXPECT_EQ(r.body, text);
    }
  }
}

// bytesOut grows by the length an answer declares, not by the bytes that pass, so the steps below
// compare it before and after answers with and without a Content-Length.
TEST_F(ReqPath, RelayedAnswersHeadersAndBytesOut) {
  auto bytesOut = [&] { return site("app.test")->Counters.bytesOut(); };
  auto b0 = bytesOut();
  Response plain = request("GET", "/x", "app.test");
  EXPECT_EQ(plain.get("X-Powered-By"), "TallowCrest-Proxy/4.0.0");
  EXPECT_EQ(plain.count("X-Powered-By"), 1u);
  EXPECT_EQ(bytesOut(), b0 + plain.body.size());

  // Error statuses count by their declared length too.
  Response missing = request("GET", "/status/404", "app.test");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.get("X-Powered-By"), "TallowCrest-Proxy/4.0.0");
  EXPECT_EQ(bytesOut(), b0 + plain.body.size() + missing.body.size());

  auto b1 = bytesOut();
  Response chunked = request("GET", "/chunked", "app.test");
  EXPECT_EQ(chunked.body, "part1part2");
  // The ten bytes of "part1part2" came without a declared length and therefore add nothing.
  EXPECT_EQ(bytesOut(), b1);

  // No length and no chunks: the body ends with the upstream's connection.
  Response eof = request("GET", "/eof-body", "app.test");
  EXPECT_EQ(eof.status, 200);
  EXPECT_EQ(eof.body, "until the end");
  // With neither length nor chunks, the close is the regular end of the body and must not be taken
  // for a broken upstream.
  EXPECT_TRUE(eof.complete);

  // The location's value first, then the upstream's.
  Response xfo = request("GET", "/xfo", "app.test");
  EXPECT_EQ(fieldValues(xfo.headers, "X-Frame-Options"),
            (std::vector<std::string>{"DENY", "SAMEORIGIN"}));
}

// The 103 must reach the client ahead of the final answer and keep its fields to itself: Link
// shows up in the raw bytes but not among the fields of the 200.
TEST_F(ReqPath, InformationalAnswersAreRelayedAndClearTheHeaderSet) {
  Response r = request("GET", "/early", "app.test");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "after hints");
  auto hints = r.raw.find("HTTP/1.1 103");
  ASSERT_NE(hints, std::string::npos) << r.raw;
  EXPECT_LT(hints, r.raw.find("HTTP/1.1 200"));
  EXPECT_NE(r.raw.find("Link: </style.css>; rel=preload"), std::string::npos);
  EXPECT_FALSE(r.has("X-Loc"));  // added before forwarding, emptied with the 103
  EXPECT_FALSE(r.has("Link"));
  // Still present although the 103 emptied the set, so this field has to be set after the
  // informational answer has gone out.
  EXPECT_EQ(r.get("X-Powered-By"), "TallowCrest-Proxy/4.0.0");
}

TEST_F(ReqPath, TrailersAreRelayed) {
  Response r = request("GET", "/trailers", "app.test", "TE: trailers\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "data");
  EXPECT_EQ(r.get("Trailer"), "X-Checksum");
  // The parsed response files trailer fields under a "trailer:" prefix, so this cannot be
  // satisfied by an ordinary header of the same name.
  EXPECT_EQ(r.get("trailer:X-Checksum"), "abc") << r.raw;
}

TEST_F(ReqPath, SwitchingProtocolsOutsideTheTunnelIsA502) {
  // Counted first so that the check below can ask for exactly one more line.
  const auto logs = logCount("app.test");
  Response r = rawRequest(
      "GET /ws/switch HTTP/1.1\r\nHost: app.test\r\nConnection: Upgrade, close\r\n"
      "Upgrade: websocket\r\n\r\n");
  EXPECT_EQ(r.status, 502);
  EXPECT_FALSE(r.has("X-Powered-By"));
  Received got = upstream->last();
  // Here Connection names Upgrade, so both fields go on to the upstream, while the client's
  // "close" concerns its own hop and is dropped.
  EXPECT_EQ(got.get("Connection"), "Upgrade");
  EXPECT_EQ(got.get("Upgrade"), "websocket");
  auto lines = logLines("app.test");
  ASSERT_EQ(lines.size(), logs + 1);
  EXPECT_NE(lines.back().find("\"GET /ws/switch\" 502 " + std::to_string(r.body.size())),
            std::string::npos);
}

TEST_F(ReqPath, UploadsStreamAndCountBytesIn) {
  // 1 << 20 is 1048576 bytes. One more would be over the limit, so this pins the comparison as
  // "greater than".
  const std::string body(1u << 20, 'u');  // exactly the limit: passes
  const auto in0 = site("app.test")->Counters.bytesIn();
  Response r = request("POST", "/upload/exact", "app.test", "", body);
  EXPECT_EQ(r.status, 200);
  Received got = upstream->last();
  EXPECT_EQ(got.body.size(), body.size());
  EXPECT_EQ(got.get("Content-Length"), std::to_string(body.size()));
  EXPECT_EQ(site("app.test")->Counters.bytesIn(), in0 + body.size());

  // A chunked upload of any length passes the declared-length check and goes out chunked,
  // with its trailers.
  Response c = rawRequest(
      "POST /api/chunked-up HTTP/1.1\r\nHost: app.test\r\nTransfer-Encoding: chunked\r\n"
      "Connection: close\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\nX-Sum: 5\r\n\r\n");
  EXPECT_EQ(c.status, 200);
  got = upstream->last();
  // The two chunks, "abc" and "de", may be regrouped on the way; only the joined body, the chunked
  // framing and the trailer have to survive.
  EXPECT_TRUE(got.chunked);
  EXPECT_EQ(got.body, "abcde");
  EXPECT_EQ(fieldValue(got.trailers, "X-Sum"), "5");
}

// Nothing declares the size up front, so the limit can only be noticed while the body is already
// streaming to the upstream. The server then has to stop the upload and still answer the client
// properly.
TEST_F(ReqPath, ChunkedUploadOverTheLimitGetsThe413Page) {
  std::string raw = "POST /upload/big HTTP/1.1\r\nHost: app.test\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string block(64 * 1024, 'u');
  // Hex 10000 is 65536 bytes, and 17 of these blocks make 1114112, one block more than the 1048576
  // allowed.
  for (int i = 0; i < 17; ++i) raw += "10000\r\n" + block + "\r\n";  // 1 MiB + 64 KiB
  raw += "0\r\n\r\n";
  Client c(port);
  c.send(raw);
  std::string got;
  Response r;
  // The request does not ask for a close, so the end of the answer is found by parsing all bytes
  // so far after each read. An empty read means nothing more is coming, and the count bounds the
  // loop.
  for (int i = 0; i < 100 && !r.complete; ++i) {
    std::string more = c.readAtLeast(1);
    if (more.empty()) break;
    got += more;
    r = parseResponse(got);
  }
  EXPECT_EQ(r.status, 413) << got.substr(0, 300);
  EXPECT_NE(r.body.find("Max body size: 1MB"), std::string::npos);
  // The upstream never got the whole body.
  ASSERT_TRUE(upstream->waitRequests(1));
  // What did arrive must look cut off: an upload closed in the regular way would be taken for a
  // whole, shorter one.
  EXPECT_FALSE(upstream->last().complete);
  // The server goes on serving.
  EXPECT_EQ(request("GET", "/x", "app.test").status, 200);
}

// Goes in order: a miss that fills the entry, a hit that must not touch the upstream, then
// requests that look similar but must each go through.
TEST_F(ReqPath, CacheStoresGet200AndAnswersHits) {
  Response first = request("GET", "/cached/cookie?page=2", "app.test");
  EXPECT_EQ(first.status, 200);
  EXPECT_FALSE(first.has("X-Cache"));
  // The client whose request filled the cache still gets its cookie; the hit below must not hand
  // that cookie to someone else.
  EXPECT_EQ(first.get("Set-Cookie"), "a=b");
  const auto upstreamCalls = upstream->requestCount();
  const auto bytesOut = site("app.test")->Counters.bytesOut();

  Response hit = request("GET", "/cached/cookie?page=2", "app.test");
  EXPECT_EQ(upstream->requestCount(), upstreamCalls);
  EXPECT_EQ(hit.status, 200);
  EXPECT_EQ(hit.body, first.body);
  EXPECT_EQ(hit.get("X-Cache"), "HIT");
  EXPECT_EQ(hit.get("Content-Type"), "application/json");
  EXPECT_EQ(hit.get("X-Loc"), "cached");
  for (const char* gone : {"Set-Cookie", "Cache-Control", "X-Powered-By"})
    EXPECT_FALSE(hit.has(gone)) << gone;
  // Hits do not count as relayed bytes, though they are logged with their body size.
  EXPECT_EQ(site("app.test")->Counters.bytesOut(), bytesOut);
  auto lines = logLines("app.test");
  ASSERT_EQ(lines.size(), 2u);
  // The logged target leaves out the query, even though the query is part of the cache key.
  EXPECT_NE(lines[1].find("\"GET /cached/cookie\" 200 " + std::to_string(hit.body.size()) + " "),
            std::string::npos)
      << lines[1];

  // Not hits: another query, HEAD, POST, and answers other than 200.
  struct Miss {
    std::string method, target;
  } misses[] = {{"GET", "/cached/cookie"},        {"GET", "/cached/cookie?page=2&x=1"},
                {"HEAD", "/cached/cookie?page=2"}, {"POST", "/cached/cookie?page=2"},
                {"GET", "/cached/status/404"},     {"GET", "/cached/status/404"}};
  for (const auto& m : misses) {
    SCOPED_TRACE(m.method + " " + m.target);
    auto before = upstream->requestCount();
    Response r = request(m.method, m.target, "app.test", "", m.method == "POST" ? "p" : "");
    EXPECT_FALSE(r.has("X-Cache"));
    EXPECT_EQ(upstream->requestCount(), before + 1);
  }
  // The first miss above stored its own entry.
  EXPECT_EQ(request("GET", "/cached/cookie", "app.test").get("X-Cache"), "HIT");
}

// Under steady concurrent load every finished exchange hands its upstream connection back: the
// upstream sees no more connections than there are clients at once, however many requests.
TEST_F(ReqPath, SteadyLoadReusesUpstreamConnections) {
  constexpr int kClients = 40;
  constexpr int kRequests = 25;
  // Atomic because all client threads add to it. They return early on trouble instead of
  // asserting, and the total of 40 * 25 = 1000 then comes up short.
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i)
    clients.emplace_back([&] {
      Client c(port);
      for (int n = 0; n < kRequests; ++n) {
        if (!c.send("GET /api/r HTTP/1.1\r\nHost: app.test\r\n\r\n")) return;
        std::string got;
        // The end is recognised by the body's known last words. The next request goes out only
        // after that, so a client never has two under way and 40 connections are enough.
        while (!got.ends_with("hello /api/r")) {
          std::string more = c.readAtLeast(1);
          if (more.empty()) return;
          got += more;
        }
        ++answered;
      }
    });
  // The threads use answered and the fixture by reference, so they must have finished before the
  // checks read the results or the test ends.
  for (auto& t : clients) t.join();
  EXPECT_EQ(answered, kClients * kRequests);
  // An upstream connection handed back only after the client has its full answer could come too
  // late for that client's next request and push the count above 40.
  EXPECT_LE(upstream->connectionCount(), static_cast<std::size_t>(kClients));
}

// A keep-alive connection idle long enough to give its read buffer back serves its next
// request as before, including one that arrives in pieces.
TEST_F(ReqPath, IdleKeepAliveConnectionServesAfterReleasingItsBuffer) {
  // One client serves all three exchanges, so a connection the server closed while it was idle
  // would make the test fail.
  Client c(port);
  auto exchange = [&](std::initializer_list<std::string_view> pieces) {
    for (auto piece : pieces) {
      c.send(piece);
      // The pause makes it likely that the server reads each piece separately instead of finding
      // them joined in one read.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::string got;
    while (!got.ends_with("hello /api/idle")) {
      std::string more = c.readAtLeast(1);
      if (more.empty()) break;
      got += more;
    }
    // If the connection ends early this returns what came so far, perhaps nothing, and the
    // caller's check of the status line fails on an empty string.
    return got;
  };
  EXPECT_TRUE(exchange({"GET /api/idle HTTP/1.1\r\nHost: app.test\r\n\r\n"}).starts_with("HTTP/1.1 200"));
  // Must be longer than the idle time after which the buffer is given back, or nothing is tested,
  // and shorter than the keep-alive limit, or the connection is gone.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_TRUE(exchange({"GET /api/idle HTTP/1.1\r\nHost: app.test\r\n\r\n"}).starts_with("HTTP/1.1 200"));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // Split between the request line and Host, so the newly obtained buffer has to keep half a head
  // until the rest arrives.
  EXPECT_TRUE(exchange({"GET /api/idle HTTP/1.1\r\n", "Host: app.test\r\n\r\n"}).starts_with("HTTP/1.1 200"));
}

}  // namespace
}  // namespace tc::test
