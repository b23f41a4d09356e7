// The file server on real files: content answers, ranges, conditionals, redirects,
// directories and the error form.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

#include "http/http_time.hpp"
#include "static/static_support.hpp"

namespace {
using namespace tc;
using test::makeRequest;
using test::serve;

constexpr std::time_t kMTime = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT
const std::string kMTimeText = "Tue, 14 Nov 2023 22:13:20 GMT";

// Each test gets a fresh directory with two files: 100 bytes for checks that can be worked out by
// hand, and 300 KiB for streaming. Further files are added through put, which returns the full
// path that serve takes.
class FileServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hundred = put("data.txt", test::patterned(100));
    big = put("big.bin", test::patterned(300 * 1024));
  }
  std::string put(const std::string& name, std::string_view content) {
    std::string p = dir.write(name, content);
    // Access and modification time are set to the same whole second, so date headers can be
    // compared with fixed text and do not depend on when the test runs.
    struct timeval tv[2] = {{kMTime, 0}, {kMTime, 0}};
    ::utimes(p.c_str(), tv);
    return p;
  }
  tc::testing::TempDir dir;
  std::string hundred, big;
};

TEST_F(FileServerTest, WholeFileWithTypeLengthAndValidators) {
  auto r = serve(makeRequest("GET", "/data.txt"), hundred);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, test::patterned(100));
  EXPECT_EQ(r.header.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.header.get("Content-Length"), "100");
  EXPECT_EQ(r.header.get("Accept-Ranges"), "bytes");
  EXPECT_EQ(r.header.get("Last-Modified"), kMTimeText);

  // HEAD announces the length that GET would send, but carries no body.
  auto head = serve(makeRequest("HEAD", "/data.txt"), hundred);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header.get("Content-Length"), "100");
  EXPECT_TRUE(head.body.empty());

  // POST gets the same answer as GET; the method matters later, for the conditional fields.
  auto post = serve(makeRequest("POST", "/data.txt"), hundred);
  EXPECT_EQ(post.status, 200);
  EXPECT_EQ(post.body, r.body);
}

// The same file is sent with zero copy off and on, and the bytes must be identical. What differs
// is the direct count: 0 without it and the full 307200 with it.
TEST_F(FileServerTest, LargeFilesStreamWithAndWithoutZeroCopy) {
  const std::string want = test::patterned(300 * 1024);
  auto chunked = serve(makeRequest("GET", "/big.bin"), big, false);
  EXPECT_EQ(chunked.body, want);
  EXPECT_EQ(chunked.direct, 0u);
  EXPECT_EQ(chunked.header.get("Content-Length"), std::to_string(want.size()));

  auto direct = serve(makeRequest("GET", "/big.bin"), big, true);
  EXPECT_EQ(direct.body, want);
  EXPECT_EQ(direct.direct, want.size());  // reported for the caller's byte count

  // An open-ended range runs to the last byte: from 100000 that is 207200 bytes, labelled
  // 100000-307199/307200.
  auto tail = serve(makeRequest("GET", "/big.bin", {{"Range", "bytes=100000-"}}), big, true);
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(tail.body, want.substr(100000));
  EXPECT_EQ(tail.header.get("Content-Range"),
            "bytes 100000-" + std::to_string(want.size() - 1) + "/" + std::to_string(want.size()));
}

// Three outcomes are covered for a 100-byte file. A range that overlaps the file gives 206, with
// its end cut to byte 99. Well-formed ranges that select nothing give 416. An unknown unit, a
// malformed range or a request adding up to more than the file is ignored, and the whole file is
// sent with 200.
TEST_F(FileServerTest, SingleRanges) {
  const std::string data = test::patterned(100);
  // An empty contentRange stands for an answer without that field. A suffix range counts from the
  // end, so -5 means 95-99, and -500 is cut to the whole file yet remains a 206.
  struct Case {
    const char* range;
    int status;
    const char* contentRange;
    std::string body;
  } cases[] = {
      {"bytes=0-9", 206, "bytes 0-9/100", data.substr(0, 10)},
      {"bytes=90-", 206, "bytes 90-99/100", data.substr(90)},
      {"bytes=-5", 206, "bytes 95-99/100", data.substr(95)},
      {"bytes=-500", 206, "bytes 0-99/100", data},
      {"bytes=50-1000", 206, "bytes 50-99/100", data.substr(50)},
      {"bytes= 3-4 ,", 206, "bytes 3-4/100", data.substr(3, 2)},
      {"bytes=100-", 416, "bytes */100", "Range Not Satisfiable\n"},
      {"bytes=-0", 416, "bytes */100", "Range Not Satisfiable\n"},
      {"bytes=200-300,150-", 416, "bytes */100", "Range Not Satisfiable\n"},
      {"items=0-9", 200, "", data},
      {"bytes=9-1", 200, "", data},
      {"bytes=x-", 200, "", data},
      {"bytes=0-99,0-99", 200, "", data},  // more than the whole: not worth ranging
  };
  for (const auto& c : cases) {
    auto r = serve(makeRequest("GET", "/data.txt", {{"Range", c.range}}), hundred);
    EXPECT_EQ(r.status, c.status) << c.range;
    EXPECT_EQ(r.header.get("Content-Range"), c.contentRange) << c.range;
    EXPECT_EQ(r.body, c.body) << c.range;
    if (c.status == 416) {  // the plain-text error form
      EXPECT_FALSE(r.header.has("Last-Modified")) << c.range;
      EXPECT_EQ(r.header.get("Content-Type"), "text/plain; charset=utf-8") << c.range;
    } else {
      EXPECT_EQ(r.header.get("Content-Length"), std::to_string(c.body.size())) << c.range;
    }
  }
}

TEST_F(FileServerTest, MultipleRangesFormOneMultipartBody) {
  // The two rounds differ in more than zero copy: the first takes two tiny parts of the small text
  // file, the second joins 2 bytes with the last 70000 of the big one.
  for (bool zeroCopy : {false, true}) {
    const std::string& path = zeroCopy ? big : hundred;
    const std::string data = test::patterned(zeroCopy ? 300 * 1024 : 100);
    const std::string size = std::to_string(data.size());
    // The target is /f in both rounds, so the part types expected below have to come from the
    // served file and not from the URL.
    auto r = serve(makeRequest("GET", "/f", {{"Range", zeroCopy ? "bytes=0-1,-70000" : "bytes=0-1,5-6"}}),
                   path, zeroCopy);
    ASSERT_EQ(r.status, 206);
    std::string type(r.header.get("Content-Type"));
    const std::string prefix = "multipart/byteranges; boundary=";
    ASSERT_TRUE(type.starts_with(prefix)) << type;
    // The boundary is taken from the header and used to build the expected body, so the two have
    // to agree.
    std::string boundary = type.substr(prefix.size());
    EXPECT_FALSE(boundary.empty());
    // The length covers the delimiters and part headers as well as the file bytes.
    EXPECT_EQ(r.header.get("Content-Length"), std::to_string(r.body.size()));
    // With several ranges, each part states its own Content-Range and the outer answer has none.
    EXPECT_FALSE(r.header.has("Content-Range"));

    const std::string partType = zeroCopy ? "application/octet-stream" : "text/plain; charset=utf-8";
    std::string second = zeroCopy ? data.substr(data.size() - 70000) : data.substr(5, 2);
    // For the 307200-byte file the last 70000 bytes are 237200-307199.
    std::string secondRange = zeroCopy ? std::to_string(data.size() - 70000) + "-" +
                                             std::to_string(data.size() - 1)
                                       : "5-6";
    // The first delimiter has no CRLF before it, while later ones do. The final one ends in two
    // extra dashes and a CRLF.
    std::string want = "--" + boundary + "\r\nContent-Range: bytes 0-1/" + size +
                       "\r\nContent-Type: " + partType + "\r\n\r\n" + data.substr(0, 2) +
                       "\r\n--" + boundary + "\r\nContent-Range: bytes " + secondRange + "/" +
                       size + "\r\nContent-Type: " + partType + "\r\n\r\n" + second + "\r\n--" +
                       boundary + "--\r\n";
    EXPECT_EQ(r.body, want);
  }
}

// Checks each conditional field alone and then in pairs, where the order of evaluation decides. A
// failed precondition gives 412; a match that means the client's copy is current gives 304 for GET
// and HEAD, but 412 for PUT.
TEST_F(FileServerTest, ConditionalFieldsInOrder) {
  // One minute either side of the file's time. A date equal to the file's counts as unmodified for
  // both date fields.
  const std::string older = std::string(http::HTTPTime(kMTime - 60).view());
  const std::string newer = std::string(http::HTTPTime(kMTime + 60).view());
  // fields needs at least one entry, since the failure message reads the first. A null etag means
  // the answer has no tag of its own. If-Modified-Since has no effect on the POST, and the
  // unparsable date "yesterday" is ignored.
  struct Case {
    const char* method;
    std::vector<std::pair<const char*, std::string>> fields;
    const char* etag;  // the answer's own tag, set beforehand (as added headers would)
    int status;
  } cases[] = {
      {"GET", {{"If-Modified-Since", kMTimeText}}, nullptr, 304},
      {"HEAD", {{"If-Modified-Since", newer}}, nullptr, 304},
      {"GET", {{"If-Modified-Since", older}}, nullptr, 200},
      {"POST", {{"If-Modified-Since", kMTimeText}}, nullptr, 200},
      {"GET", {{"If-Modified-Since", "yesterday"}}, nullptr, 200},
      {"GET", {{"If-Unmodified-Since", older}}, nullptr, 412},
      {"GET", {{"If-Unmodified-Since", kMTimeText}}, nullptr, 200},
      {"GET", {{"If-Match", "*"}}, nullptr, 200},
      {"GET", {{"If-Match", "\"v1\""}}, nullptr, 412},  // no tag is made up
      {"GET", {{"If-Match", "\"v0\", \"v1\""}}, "\"v1\"", 200},
      {"GET", {{"If-Match", "W/\"v1\""}}, "\"v1\"", 412},  // If-Match compares strongly
      // If-Match wins over If-Unmodified-Since.
      {"GET", {{"If-Match", "*"}, {"If-Unmodified-Since", older}}, nullptr, 200},
      {"GET", {{"If-None-Match", "*"}}, nullptr, 304},
      {"PUT", {{"If-None-Match", "*"}}, nullptr, 412},
      {"GET", {{"If-None-Match", "W/\"v1\""}}, "\"v1\"", 304},
      {"GET", {{"If-None-Match", "\"v2\""}}, "\"v1\"", 200},
      // If-None-Match present: If-Modified-Since is not looked at.
      {"GET", {{"If-None-Match", "\"v2\""}, {"If-Modified-Since", kMTimeText}}, "\"v1\"", 200},
      // A failed If-Match comes before a matching If-None-Match.
      {"GET", {{"If-Match", "\"v2\""}, {"If-None-Match", "*"}}, "\"v1\"", 412},
  };
  for (const auto& c : cases) {
    http::Request req = makeRequest(c.method, "/data.txt");
    for (const auto& [k, v] : c.fields) req.headers.add(k, v);
    http::Headers preset;
    // The tag goes into the response headers before serving; the file server compares against it
    // and does not derive one from the file.
    if (c.etag) preset.set("Etag", c.etag);
    auto r = serve(req, hundred, false, preset);
    std::string what = std::string(c.method) + " " + c.fields.front().first + ": " +
                       c.fields.front().second;
    EXPECT_EQ(r.status, c.status) << what;
    // 304 and 412 both come without a body, and so without a Content-Type.
    if (c.status != 200) {
      EXPECT_TRUE(r.body.empty()) << what;
      EXPECT_FALSE(r.header.has("Content-Type")) << what;
    }
  }
}

// The range is honoured when If-Range matches the current file exactly; otherwise the whole file
// is sent with 200. A date just one second earlier than the file's is already a mismatch, and a
// weak tag fails even against an identical weak tag.
TEST_F(FileServerTest, IfRangeDecidesWhetherTheRangeApplies) {
  struct Case {
    std::string ifRange;
    const char* etag;
    int status;
  } cases[] = {
      {kMTimeText, nullptr, 206},
      {std::string(http::HTTPTime(kMTime - 1).view()), nullptr, 200},
      {"\"v1\"", "\"v1\"", 206},
      {"W/\"v1\"", "W/\"v1\"", 200},  // weak tags never validate a range
      {"\"v2\"", "\"v1\"", 200},
  };
  for (const auto& c : cases) {
    http::Headers preset;
    if (c.etag) preset.set("Etag", c.etag);
    auto r = serve(makeRequest("GET", "/data.txt", {{"Range", "bytes=0-9"}, {"If-Range", c.ifRange}}),
                   hundred, false, preset);
    EXPECT_EQ(r.status, c.status) << c.ifRange;
    // The body size confirms the status: 10 bytes for the range 0-9, 100 for the full file.
    EXPECT_EQ(r.body.size(), c.status == 206 ? 10u : 100u) << c.ifRange;
  }
}

TEST_F(FileServerTest, IndexHtmlRedirectsToItsDirectory) {
  // The file passed in is data.txt, so the redirect depends on the URL ending in /index.html and
  // not on the file's name.
  auto r = serve(makeRequest("GET", "/index.html"), hundred);
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.header.get("Location"), "./");
  EXPECT_TRUE(r.body.empty());

  r = serve(makeRequest("GET", "/sub/index.html?x=1"), hundred);
  EXPECT_EQ(r.status, 301);
  // The target is relative and keeps the query, so the redirect stays in the same directory
  // wherever that is mounted.
  EXPECT_EQ(r.header.get("Location"), "./?x=1");
}

TEST_F(FileServerTest, DirectoriesRedirectServeIndexOrList) {
  std::string docs = (dir.path() / "docs").string();
  put("docs/b.txt", "b");
  // These names exercise the listing: one needs both URL and HTML escaping, one contains a colon
  // and one is a subdirectory.
  put("docs/a <&>.txt", "a");
  put("docs/zz/inner.txt", "z");
  put("docs/x:y", "colon");

  auto r = serve(makeRequest("GET", "/docs?q=1"), docs);
  EXPECT_EQ(r.status, 301);
  // The target is just the last path segment with a slash added, and the query survives.
  EXPECT_EQ(r.header.get("Location"), "docs/?q=1");

  r = serve(makeRequest("GET", "/docs/"), docs);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header.get("Content-Type"), "text/html; charset=utf-8");
  // put resets the times of files but not of the directory, so its real modification time has to
  // be looked up.
  struct stat st {};
  ASSERT_EQ(::stat(docs.c_str(), &st), 0);
  EXPECT_EQ(r.header.get("Last-Modified"), http::HTTPTime(st.st_mtime).view());
  // Entries are sorted by name, and the subdirectory gets a slash without its contents being
  // listed. In the link, space and angle brackets are percent-encoded and the ampersand becomes an
  // HTML entity. x:y is linked as ./x:y, since a browser would otherwise take x: for a URL scheme.
  EXPECT_EQ(r.body,
            "<!doctype html>\n"
            "<meta name=\"viewport\" content=\"width=device-width\">\n"
            "<pre>\n"
            "<a href=\"a%20%3C&amp;%3E.txt\">a &lt;&amp;&gt;.txt</a>\n"
            "<a href=\"b.txt\">b.txt</a>\n"
            "<a href=\"./x:y\">x:y</a>\n"
            "<a href=\"zz/\">zz/</a>\n"
            "</pre>\n");

  // A listing honours If-Modified-Since too, measured against the directory's own time.
  auto cached = serve(makeRequest("GET", "/docs/", {{"If-Modified-Since", std::string(r.header.get("Last-Modified"))}}), docs);
  EXPECT_EQ(cached.status, 304);

  put("docs/index.html", "<p>docs</p>");
  r = serve(makeRequest("GET", "/docs/"), docs);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "<p>docs</p>");
  EXPECT_EQ(r.header.get("Content-Type"), "text/html; charset=utf-8");
}

TEST_F(FileServerTest, OpenFailuresAndTheErrorForm) {
  // These five fields describe the content that would have been sent, so an error must remove
  // them, while the unrelated X-Site stays.
  http::Headers preset;
  for (const char* f : {"Cache-Control", "Content-Encoding", "Etag", "Last-Modified", "Content-Length"})
    preset.set(f, "x");
  preset.set("X-Site", "kept");
  auto r = serve(makeRequest("GET", "/missing"), (dir.path() / "missing").string(), false, preset);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found\n");
  EXPECT_EQ(r.header.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.header.get("X-Content-Type-Options"), "nosniff");
  for (const char* f : {"Cache-Control", "Content-Encoding", "Etag", "Last-Modified", "Content-Length"})
    EXPECT_FALSE(r.header.has(f)) << f;
  EXPECT_EQ(r.header.get("X-Site"), "kept");

  // A path that goes on below a regular file fails to open with ENOTDIR rather than ENOENT, and is
  // answered as not found all the same.
  r = serve(makeRequest("GET", "/data.txt/x"), hundred + "/x");
  EXPECT_EQ(r.status, 404);

  if (::geteuid() != 0) {  // root reads anything
    std::string secret = put("secret.txt", "s");
    ::chmod(secret.c_str(), 0);
    r = serve(makeRequest("GET", "/secret.txt"), secret);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "403 Forbidden\n");
  }

  // A plain open for reading on a FIFO waits until some writer appears, and here none ever does.
  std::string fifo = (dir.path() / "pipe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  r = serve(makeRequest("GET", "/pipe"), fifo);  // must not block on the pipe
  EXPECT_EQ(r.status, 403);
}

// The extension decides first, in any letter case, as page.HTML shows. The three .unknownext files
// share an extension yet get different types, so there the content decides.
TEST_F(FileServerTest, ContentTypeByExtensionPresetOrSniffing) {
  // The eight-byte PNG signature followed by zeros is enough to be recognised; the rest need not
  // be a valid image.
  std::string png = "\x89PNG\r\n\x1A\n" + std::string(20, '\0');
  struct Case {
    const char* name;
    std::string content;
    const char* type;
  } cases[] = {
      {"page.HTML", "x", "text/html; charset=utf-8"},
      {"style.css", "x", "text/css; charset=utf-8"},
      {"app.mjs", "x", "text/javascript; charset=utf-8"},
      {"logo.svg", "x", "image/svg+xml"},
      {"mod.wasm", "x", "application/wasm"},
      {"data.json", "x", "application/json"},
      {"noext", png, "image/png"},
      {"file.unknownext", "plain words\n", "text/plain; charset=utf-8"},
      {"blob.unknownext", std::string("\x01\x02\x03", 3), "application/octet-stream"},
      {"big.unknownext", "<html>" + std::string(200 * 1024, ' '), "text/html; charset=utf-8"},
  };
  for (const auto& c : cases) {
    std::string p = put(c.name, c.content);
    auto r = serve(makeRequest("GET", std::string("/") + c.name), p);
    EXPECT_EQ(r.header.get("Content-Type"), c.type) << c.name;
    // Checking the size shows that the bytes looked at for sniffing are still sent, also for the
    // file of more than 200 KiB.
    EXPECT_EQ(r.body.size(), c.content.size()) << c.name;
  }

  http::Headers preset;
  // A type set beforehand wins over the .txt extension.
  preset.set("Content-Type", "application/x-site");
  auto r = serve(makeRequest("GET", "/data.txt"), hundred, false, preset);
  EXPECT_EQ(r.header.get("Content-Type"), "application/x-site");

  http::Headers encoded;
  // With a Content-Encoding already set, the answer leaves out Content-Length, but the file's 100
  // bytes are still sent unchanged in number.
  encoded.set("Content-Encoding", "gzip");
  r = serve(makeRequest("GET", "/data.txt"), hundred, false, encoded);
  EXPECT_FALSE(r.header.has("Content-Length"));
  EXPECT_EQ(r.body.size(), 100u);
}

}  // namespace
