// Answers compressed on the way out: real server, real upstream, curl decoding.
#include <sys/wait.h>

#include <cstdio>

#include "proxy/cache.hpp"
#include "reqpath/reqpath.hpp"

namespace tc::test {
namespace {

// Binary mode keeps the bytes exactly as they were written, which the body comparisons rely on. A
// file that cannot be opened reads as an empty string, so it shows up as a failed comparison in
// the test.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// std::system returns a wait status, so the exit code has to be unpacked from it. A command that
// did not exit normally gives -1, which no caller takes for success.
int run(const std::string& cmd) {
  int st = std::system(cmd.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The same n gives the same text on each call, so a test can rebuild what it expects instead of
// keeping it. The paragraph numbers jump about (0, 919, 838, ...) so that the lines differ. The
// loop runs past n and resize cuts back to exactly n bytes, often in the middle of a tag.
std::string page(std::size_t n) {
  std::string s = "<!doctype html>\n";
  for (std::size_t i = 0; s.size() < n; ++i)
    s += "<p>paragraph " + std::to_string(i * 7919 % 1000) + " of the page</p>\n";
  s.resize(n);
  return s;
}

const std::string kPage = page(20 * 1024);
// 1000 bytes stay below the 1 KiB up to which answers go out uncompressed; page(1024) in the
// script sits exactly on that edge.
const std::string kSmall = page(1000);

// Chooses the answer by the end of the path, with the query cut off first, so /up/page and
// /cached/page get the same one and a test picks proxying or caching by the prefix alone.
void compressionScript(UpstreamSession& s) {
  const Received& r = s.request();
  const std::string path = r.target.substr(0, r.target.find('?'));
  auto is = [&](std::string_view tail) { return path.ends_with(tail); };
  const std::string html = "Content-Type: text/html; charset=utf-8\r\n";
  if (is("/page")) {
    s.send(fixedAnswer(200, html, kPage));
  } else if (is("/small")) {
    s.send(fixedAnswer(200, html, kSmall));
  } else if (is("/exact")) {
    s.send(fixedAnswer(200, html, page(1024)));
  } else if (is("/png")) {
    s.send(fixedAnswer(200, "Content-Type: image/png\r\n", kPage));
  } else if (is("/encoded")) {
    s.send(fixedAnswer(200, html + "Content-Encoding: gzip\r\n", gzipText(kPage)));
  } else if (is("/gzip-if-asked")) {
    // The only branch that looks at the request: it shows which Accept-Encoding really reached the
    // upstream, the client's own or the one the proxy adds.
    if (r.get("Accept-Encoding") == "gzip")
      s.send(fixedAnswer(200, html + "Content-Encoding: gzip\r\n", gzipText(kPage)));
    else
      s.send(fixedAnswer(200, html, kPage));
  } else if (is("/notransform")) {
    s.send(fixedAnswer(200, html + "Cache-Control: public, no-transform\r\n", kPage));
  } else if (is("/partial")) {
    // The range matches kPage, whose 20480 bytes are numbers 0 to 20479 of a supposed 40000.
    s.send(fixedAnswer(206, html + "Content-Range: bytes 0-20479/40000\r\n", kPage));
  } else if (is("/nocontent")) {
    // This and the 304 are written out by hand as a head alone, since neither status may carry a
    // body.
    s.send("HTTP/1.1 204 No Content\r\n" + html + "\r\n");
  } else if (is("/notmodified")) {
    s.send("HTTP/1.1 304 Not Modified\r\n" + html + "\r\n");
  } else if (is("/tagged")) {
    s.send(fixedAnswer(200, html + "Vary: Origin\r\nETag: \"v1\"\r\n", kPage));
  } else if (is("/stream-big") || is("/stream-small")) {
    const std::string& body = is("/stream-big") ? kPage : kSmall;
    std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n" + html + "\r\n";
    // Sends the body without a declared length, in chunks of at most 700 bytes with their sizes in
    // hex: kSmall becomes 2bc (700) and 12c (300). The proxy cannot know from the head whether
    // such a body is large enough to compress.
    for (std::size_t at = 0; at < body.size(); at += 700) {
      const std::string piece = body.substr(at, 700);
      char size[16];
      std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      out += size + piece + "\r\n";
    }
    s.send(out + "0\r\n\r\n");
  } else {
    s.send(fixedAnswer(404, "Content-Type: text/plain\r\n", "none"));
  }
}

class Compression : public ProxyFixture {
 protected:
  // Both sites share the upstream and the files and differ in "gzip on", so plain.test shows that
  // compression depends on the site's setting. That one switch covers br and zstd as well.
  std::vector<std::pair<std::string, std::string>> sites() const override {
    return {
        {"zip", "server_name zip.test\ngzip on\n"
                "location /up/ {\n  proxy @UP@\n}\n"
                "location /cached/ {\n  proxy @UP@\n  cache 60\n}\n"
                "location /files/ {\n  static " + root / "files" + "\n}\n"},
        {"plain", "server_name plain.test\nlocation /up/ {\n  proxy @UP@\n}\n"
                  "location /files/ {\n  static " + root / "files" + "\n}\n"},
    };
  }
  Script script() const override { return compressionScript; }
  void prepare() override {
    root.write("files/index.html", kPage);
    root.write("files/page.html", kPage);
    root.write("files/app.js", page(300 * 1024));  // past the in-memory size: the file-send path
    // Holds the same text as page.html, so its type is the only reason left for not compressing
    // it.
    root.write("files/logo.png", kPage);
  }

  // One curl request that decodes the answer; the head goes to head(), the body to body().
  int curl(const std::string& host, const std::string& path, const std::string& acceptEncoding,
           const std::string& extra = "") {
    const std::string p = std::to_string(port);
    return run("curl -s --compressed --max-time 20 -H 'Accept-Encoding: " + acceptEncoding +
               "' " + extra + " --resolve " + host + ":" + p + ":127.0.0.1 -D " + root / "head" +
               " -o " + root / "body" + " http://" + host + ":" + p + path);
  }
  std::string head() const { return readFile(root / "head"); }
  std::string body() const { return readFile(root / "body"); }
  // Including the line end keeps a value from matching as the start of a longer one. The match is
  // case-sensitive, and the start of the line is not checked.
  static bool hasLine(const std::string& head, const std::string& line) {
    return head.find(line + "\r\n") != std::string::npos;
  }
};

TEST_F(Compression, EachCodingRoundTripsForForwardedAndStaticAnswers) {
  struct Case {
    std::string path;
    std::string want;
  };
  // Covers a forwarded body with a length and one without, a static file, a directory index and a
  // file too large for memory, as each may reach the compressor by another route.
  const Case answers[] = {{"/up/page", kPage},
                          {"/files/page.html", kPage},
                          {"/files/", kPage},
                          {"/files/app.js", page(300 * 1024)},
                          {"/up/stream-big", kPage}};
  for (std::string coding : {"gzip", "br", "zstd"}) {
    for (const Case& c : answers) {
      ASSERT_EQ(curl("zip.test", c.path, coding), 0) << c.path;
      const std::string h = head();
      EXPECT_TRUE(hasLine(h, "Content-Encoding: " + coding)) << c.path << "\n" << h;
      EXPECT_TRUE(hasLine(h, "Vary: Accept-Encoding")) << c.path << "\n" << h;
      // Byte positions in the plain file mean nothing in the compressed answer, so ranges must not
      // be offered.
      EXPECT_EQ(h.find("Accept-Ranges"), std::string::npos) << c.path << "\n" << h;
      EXPECT_TRUE(body() == c.want) << coding << " " << c.path << ": " << body().size();
    }
  }
  // The logged size is that of the answer as the site produced it.
  auto lines = logLines("zip.test");
  ASSERT_FALSE(lines.empty());
  // The last request was /up/stream-big with zstd, so the line must say 20480, although the
  // upstream declared no length and fewer bytes went to the client.
  EXPECT_NE(lines.back().find(" 200 " + std::to_string(kPage.size())), std::string::npos)
      << lines.back();
}

TEST_F(Compression, ClientPreferencesPickTheCoding) {
  struct Case {
    std::string acceptEncoding;
    std::string want;  // empty: no coding
  };
  // At equal weight zstd goes before br and br before gzip; a higher q overrides that order. In
  // the fourth row the wildcard gives br and gzip 0.1 each while q=0 rules zstd out, which leaves
  // br.
  const Case cases[] = {{"gzip, deflate, br, zstd", "zstd"},
                        {"gzip, br", "br"},
                        {"br;q=0.5, gzip", "gzip"},
                        {"*;q=0.1, zstd;q=0", "br"},
                        {"gzip;q=0", ""},
                        {"identity", ""}};
  for (const Case& c : cases) {
    auto r = request("GET", "/up/page", "zip.test", "Accept-Encoding: " + c.acceptEncoding + "\r\n");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.get("Content-Encoding"), c.want) << c.acceptEncoding;
    if (c.want.empty()) {
      EXPECT_TRUE(r.body == kPage) << c.acceptEncoding;
    }
  }
}

TEST_F(Compression, AnswersThatMustStayAsTheyAre) {
  struct Case {
    std::string name;
    std::string method;
    std::string host;
    std::string path;
    std::string extra;
    int status;
    std::string encoding = {};  // what the answer already carried
    std::string body = {};      // checked when not empty
  };
  // Apart from the rows about size, the bodies are well over 1 KiB, so something else must hold
  // compression back: the 5000-byte range, for instance, stays plain because it is a 206. The date
  // in 2100 is later than the file's, which makes the answer a 304.
  const Case cases[] = {
      {"static range", "GET", "zip.test", "/files/page.html", "Range: bytes=0-4999\r\n", 206, "",
       kPage.substr(0, 5000)},
      {"static multi-range", "GET", "zip.test", "/files/page.html", "Range: bytes=0-9,100-4000\r\n", 206},
      {"static HEAD", "HEAD", "zip.test", "/files/page.html", "", 200},
      {"forwarded HEAD", "HEAD", "zip.test", "/up/page", "", 200},
      {"static not modified", "GET", "zip.test", "/files/page.html",
       "If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT\r\n", 304},
      {"upstream 206", "GET", "zip.test", "/up/partial", "", 206},
      {"upstream 204", "GET", "zip.test", "/up/nocontent", "", 204},
      {"upstream 304", "GET", "zip.test", "/up/notmodified", "", 304},
      {"already encoded", "GET", "zip.test", "/up/encoded", "", 200, "gzip", gzipText(kPage)},
      {"no-transform", "GET", "zip.test", "/up/notransform", "", 200},
      {"small", "GET", "zip.test", "/up/small", "", 200, "", kSmall},
      {"exactly 1 KiB", "GET", "zip.test", "/up/exact", "", 200},
      {"small of unknown length", "GET", "zip.test", "/up/stream-small", "", 200, "", kSmall},
      {"not text", "GET", "zip.test", "/up/png", "", 200},
      {"static not text", "GET", "zip.test", "/files/logo.png", "", 200, "", kPage},
      {"site without gzip", "GET", "plain.test", "/up/page", "", 200, "", kPage},
      {"static site without gzip", "GET", "plain.test", "/files/page.html", "", 200, "", kPage},
  };
  for (const Case& c : cases) {
    // All three codings are offered in each row, so an uncompressed answer is the server's
    // decision and not the client's.
    auto r = request(c.method, c.path, c.host, "Accept-Encoding: gzip, br, zstd\r\n" + c.extra);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.get("Content-Encoding"), c.encoding) << c.name;
    // The count tells a missing field from an empty one and catches a coding that was added a
    // second time.
    EXPECT_EQ(r.count("Content-Encoding"), c.encoding.empty() ? 0u : 1u) << c.name;
    EXPECT_EQ(r.get("Vary").find("Accept-Encoding"), std::string::npos) << c.name;
    EXPECT_TRUE(c.body.empty() || r.body == c.body) << c.name;
    // A HEAD answer keeps the plain length, 20480, as no compressed body is produced to measure.
    EXPECT_TRUE(c.method != "HEAD" || r.get("Content-Length") == std::to_string(kPage.size()))
        << c.name;
  }
}

TEST_F(Compression, ExistingVaryIsExtendedAndStrongTagsWeakened) {
  ASSERT_EQ(curl("zip.test", "/up/tagged", "gzip"), 0);
  EXPECT_TRUE(hasLine(head(), "Vary: Origin, Accept-Encoding")) << head();
  // The tag named the plain bytes; the compressed ones differ, so it may only go out as a weak
  // tag. Either spelling of the field name is accepted because hasLine minds the case.
  EXPECT_TRUE(hasLine(head(), "Etag: W/\"v1\"") || hasLine(head(), "ETag: W/\"v1\"")) << head();
  EXPECT_TRUE(body() == kPage);
}

TEST_F(Compression, CacheKeepsThePlainBodyAndHitsAreCompressedPerRequest) {
  auto first = request("GET", "/cached/page", "zip.test", "Accept-Encoding: zstd\r\n");
  EXPECT_EQ(first.get("Content-Encoding"), "zstd");
  // The key is the host followed by the path. The first client got zstd, yet the entry must hold
  // plain text, or later clients could not each be given their own coding.
  auto entry = server->cache->Get("zip.test/cached/page");
  ASSERT_NE(entry, nullptr);
  EXPECT_TRUE(entry->Body == kPage);

  ASSERT_EQ(curl("zip.test", "/cached/page", "gzip"), 0);
  EXPECT_TRUE(hasLine(head(), "X-Cache: HIT")) << head();
  EXPECT_TRUE(hasLine(head(), "Content-Encoding: gzip")) << head();
  EXPECT_TRUE(body() == kPage);

  auto plain = request("GET", "/cached/page", "zip.test");
  EXPECT_EQ(plain.get("X-Cache"), "HIT");
  EXPECT_FALSE(plain.has("Content-Encoding"));
  EXPECT_TRUE(plain.body == kPage);
  // One upstream request for three clients with three different wishes: the coding is not part of
  // the cache key.
  EXPECT_EQ(upstream->requestCount(), 1u);
}

// A client that asks for a coding itself may get the upstream's encoded body: relayed as it
// is, never stored, since a hit would serve it without its coding.
TEST_F(Compression, EncodedUpstreamAnswersAreNotCached) {
  auto encoded = request("GET", "/cached/gzip-if-asked", "zip.test", "Accept-Encoding: gzip\r\n");
  EXPECT_EQ(encoded.get("Content-Encoding"), "gzip");
  EXPECT_TRUE(encoded.body == gzipText(kPage));
  EXPECT_EQ(server->cache->Get("zip.test/cached/gzip-if-asked"), nullptr);
  // No X-Cache means the upstream was asked again, so the earlier encoded answer left nothing
  // behind.
  auto plain = request("GET", "/cached/gzip-if-asked", "zip.test");
  EXPECT_FALSE(plain.has("X-Cache"));
  EXPECT_TRUE(plain.body == kPage);
}

TEST_F(Compression, UpstreamGzipIsStillDecodedForClientsThatAskForNothing) {
  auto r = request("GET", "/up/gzip-if-asked", "zip.test");
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(r.has("Content-Encoding"));
  EXPECT_TRUE(r.body == kPage);
  // The client sent no Accept-Encoding, so this gzip is the proxy's own request, and the proxy has
  // to undo the coding it caused.
  EXPECT_EQ(upstream->last().get("Accept-Encoding"), "gzip");
}

}  // namespace
}  // namespace tc::test
