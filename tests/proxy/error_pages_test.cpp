/*
 * Checks the error answers of the proxy at two levels. renderErrorPage is tested as a plain
 * function from status, title, message and domain to an HTML card. sendError is then run against a
 * RecordingWriter, with a temporary directory serving as the site's ErrorPageDir: a readable file
 * named after the status becomes the body, and otherwise the card does. The fallback tests lean on
 * the first level, since they compare the body sent with what renderErrorPage returns.
 */
#include "proxy/error_pages.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/recording_writer.hpp"

namespace tc {
namespace {

namespace fs = std::filesystem;

// Compares the whole page byte for byte, so a change to the markup or the style has to be made
// here too. The adjacent literals join without line breaks, and the page has none.
TEST(ErrorPage, Built502Card) {
  const std::string expected =
      "<!DOCTYPE html><html><head><meta charset=\"UTF-8\">"
      "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">"
      "<title>502 Bad Gateway</title><style>"
      "*{box-sizing:border-box;margin:0;padding:0}"
      "body{font-family:-apple-system, sans-serif;background:#0a0f1e;color:#e2e8f0;"
      "min-height:100vh;display:flex;align-items:center;justify-content:center;padding:24px}"
      ".card{background:rgba(255,255,255,.04);border:1px solid rgba(255,255,255,.08);"
      "border-radius:20px;padding:48px 40px;max-width:480px;width:100%;text-align:center}"
      ".icon{width:72px;height:72px;background:#ef444418;border:2px solid #ef444440;"
      "border-radius:50%;display:flex;align-items:center;justify-content:center;font-size:32px;"
      "margin:0 auto 20px}"
      ".code{font-size:48px;font-weight:900;color:#ef4444;margin-bottom:8px}"
      "h1{font-size:20px;color:white;margin-bottom:12px}"
      "p{font-size:14px;color:#64748b;line-height:1.7}"
      ".domain{font-size:12px;color:#94a3b8;background:rgba(255,255,255,.04);"
      "border:1px solid rgba(255,255,255,.08);border-radius:8px;padding:6px 14px;"
      "display:inline-block;font-family:monospace;margin-top:16px}"
      ".footer{font-size:11px;color:#334155;margin-top:20px}"
      "</style></head><body><div class=\"card\">"
      "<div class=\"icon\">\xE2\x9A\xA0\xEF\xB8\x8F</div><div class=\"code\">502</div>"
      "<h1>Bad Gateway</h1><p>The origin server is not responding.</p>"
      "<div class=\"domain\">shop.test</div>"
      "<div class=\"footer\">Powered by TallowCrest Proxy v4.0.0</div></div></body></html>";
  EXPECT_EQ(renderErrorPage(502, "Bad Gateway", "The origin server is not responding.",
                            "shop.test"),
            expected);
}

// Colours are shared between statuses: 503 with 429, 403 with 413, and 404 with the default. For
// 404 only the icon tells the page apart from that of an unlisted status such as 418.
TEST(ErrorPage, ColourAndIconPerStatus) {
  struct Case {
    int status;
    std::string colour, icon;
  };
  const std::vector<Case> cases = {
      {502, "#ef4444", "\xE2\x9A\xA0\xEF\xB8\x8F"},  // U+26A0 U+FE0F
      {503, "#f59e0b", "\xE2\x8F\xB3"},              // U+23F3
      {403, "#dc2626", "\xF0\x9F\x9A\xAB"},          // U+1F6AB
      {404, "#64748b", "\xF0\x9F\x94\x8D"},          // U+1F50D
      {429, "#f59e0b", "\xE2\x8F\xB1\xEF\xB8\x8F"},  // U+23F1 U+FE0F
      {413, "#dc2626", "\xF0\x9F\x93\xA6"},          // U+1F4E6
      {500, "#64748b", "\xE2\x9D\x8C"},              // U+274C, the default
      {418, "#64748b", "\xE2\x9D\x8C"},
  };
  for (const auto& c : cases) {
    const std::string page = renderErrorPage(c.status, "T", "M", "d");
    const std::string code = std::to_string(c.status);
    // The status colour is used three times, twice with two more hex digits for opacity: 18 is
    // 24/255, about 9%, and 40 is 64/255, about 25%. The search takes in the surrounding style
    // because a bare colour proves little: #64748b is also the text colour of the paragraph on the
    // card.
    EXPECT_NE(page.find("background:" + c.colour + "18;border:2px solid " + c.colour + "40;"),
              std::string::npos)
        << c.status;
    EXPECT_NE(page.find(".code{font-size:48px;font-weight:900;color:" + c.colour + ";"),
              std::string::npos)
        << c.status;
    EXPECT_NE(page.find("<div class=\"icon\">" + c.icon + "</div><div class=\"code\">" + code +
                        "</div>"),
              std::string::npos)
        << c.status;
    EXPECT_NE(page.find("<title>" + code + " T</title>"), std::string::npos) << c.status;
  }
}

// Each of the three texts carries its own markup, so a missing escape in one place cannot hide
// behind another. The title argument is shown twice, in the title element and in the heading, and
// both are checked. Quotes turn into the numeric forms &#34; and &#39;.
TEST(ErrorPage, EscapesShownTexts) {
  const std::string page =
      renderErrorPage(404, "<b>Not</b>", "a & b 'c'", "\"><script>x</script>");
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_NE(page.find("<title>404 &lt;b&gt;Not&lt;/b&gt;</title>"), std::string::npos);
  EXPECT_NE(page.find("<h1>&lt;b&gt;Not&lt;/b&gt;</h1>"), std::string::npos);
  EXPECT_NE(page.find("<p>a &amp; b &#39;c&#39;</p>"), std::string::npos);
  EXPECT_NE(page.find("<div class=\"domain\">&#34;&gt;&lt;script&gt;x&lt;/script&gt;</div>"),
            std::string::npos);
}

// Gives each test an empty directory of its own and a site that points to it. Tests add pages with
// writeFile and run sendError through send.
class SendErrorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run in parallel apart. The directory is
    // removed before it is created because an earlier process with the same id may have left files
    // behind.
    dir = fs::temp_directory_path() /
          ("tc-errpages-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    site.ErrorPageDir = dir.string();
  }
  // This also removes the page without permissions, since deleting a file needs rights on the
  // directory and not on the file.
  void TearDown() override { fs::remove_all(dir); }

  // The stream is a temporary that is closed at the end of the statement, so the content is on
  // disk before send() reads it. Truncation lets a second call replace a longer page.
  void writeFile(const std::string& name, const std::string& content) {
    std::ofstream(dir / name, std::ios::binary | std::ios::trunc) << content;
  }

  // s may be null, which stands for a request without a site. The title and message are the same
  // for every status, so the expected card can be rendered from the same texts.
  void send(test::RecordingWriter& w, const VHost* s, int status) {
    test::runAwaitable(sendError(w, s, status, "Too Many Requests",
                                 "You are sending too many requests.", "shop.test"));
  }

  fs::path dir;
  VHost site;
};

TEST_F(SendErrorTest, CustomPageKeepsCallerHeaders) {
  writeFile("429.html", "<h1>slow down</h1>\n");
  test::RecordingWriter w;
  w.header().set("Retry-After", "60");
  w.header().set("Content-Type", "application/json");
  send(w, &site, 429);
  EXPECT_EQ(w.status, 429);
  EXPECT_EQ(w.body, "<h1>slow down</h1>\n");
  EXPECT_EQ(w.sentHeader.get("Retry-After"), "60");
  // values() lists every header of that name, so this shows that the caller's type was replaced
  // and not joined by a second one.
  EXPECT_EQ(w.sentHeader.values("Content-Type"),
            std::vector<std::string_view>{"text/html; charset=utf-8"});

  // Read afresh at every call.
  writeFile("429.html", "changed");
  test::RecordingWriter again;
  send(again, &site, 429);
  EXPECT_EQ(again.body, "changed");
}

// An empty file still counts as a page: the body stays empty and the card is not used in its
// place.
TEST_F(SendErrorTest, EmptyCustomPage) {
  writeFile("429.html", "");
  test::RecordingWriter w;
  send(w, &site, 429);
  EXPECT_EQ(w.status, 429);
  EXPECT_EQ(w.sentHeader.get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(w.body, "");
}

TEST_F(SendErrorTest, FallsBackToBuiltInCard) {
  // No file for the status, a directory in its place, no site, a site without a directory.
  writeFile("404.html", "custom 404");
  // On Linux a directory can be opened for reading and fails only at the read, so a successful
  // open alone would not prove that there is a page.
  fs::create_directory(dir / "413.html");
  VHost plain;
  // The last two cases use 404 because 404.html does exist in the fixture's directory: its text
  // would show up if a page were taken from a site other than the one passed in.
  const std::vector<std::pair<const VHost*, int>> cases = {
      {&site, 429}, {&site, 413}, {nullptr, 404}, {&plain, 404}};
  for (const auto& [s, status] : cases) {
    test::RecordingWriter w;
    w.header().set("Retry-After", "60");
    send(w, s, status);
    EXPECT_EQ(w.status, status);
    EXPECT_EQ(w.sentHeader.get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(w.sentHeader.get("Retry-After"), "60");
    EXPECT_EQ(w.body, renderErrorPage(status, "Too Many Requests",
                                      "You are sending too many requests.", "shop.test"))
        << status;
  }
}

// Here the file exists but cannot be opened, which must lead to the card and not to an empty
// answer.
TEST_F(SendErrorTest, UnreadableCustomPageFallsBack) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  writeFile("403.html", "secret");
  fs::permissions(dir / "403.html", fs::perms::none);
  test::RecordingWriter w;
  send(w, &site, 403);
  EXPECT_NE(w.body.find("<div class=\"code\">403</div>"), std::string::npos);
}

}  // namespace
}  // namespace tc
