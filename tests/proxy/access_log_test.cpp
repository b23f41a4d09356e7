#include "proxy/access_log.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/recording_writer.hpp"

namespace tc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// 2024-03-05 07:08:09 in local time, whatever the zone.
std::chrono::system_clock::time_point localMoment() {
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 5;
  tm.tm_hour = 7;
  tm.tm_min = 8;
  tm.tm_sec = 9;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + 789ms;
}

TEST(AccessLine, Format) {
  EXPECT_EQ(formatAccessLine(localMoment(), "203.0.113.7", "GET", "/search", 200, 5120,
                             1'234'567ns),
            "2024-03-05 07:08:09 [203.0.113.7] \"GET /search\" 200 5120 1.234ms");
}

TEST(AccessLine, Durations) {
  const std::vector<std::pair<std::chrono::nanoseconds, std::string>> cases = {
      {0ns, "0.000ms"},          {999ns, "0.000ms"},        {1'000ns, "0.001ms"},
      {1'234'567ns, "1.234ms"},  {1'999'999ns, "1.999ms"},  {60s, "60000.000ms"},
  };
  for (const auto& [d, text] : cases) {
    const std::string line = formatAccessLine(localMoment(), "::1", "POST", "/", 502, 0, d);
    EXPECT_EQ(line, "2024-03-05 07:08:09 [::1] \"POST /\" 502 0 " + text) << d.count();
  }
}

TEST(AccessLine, ClientTextCannotForgeALine) {
  using namespace std::string_literals;
  struct Case {
    std::string method, path, logged;  // logged: the request field between the quotes
  };
  const Case cases[] = {
      {"GET", "/plain/caf\xC3\xA9", "GET /plain/caf\xC3\xA9"},  // nothing to escape
      {"GET", "/a\"b", "GET /a\\x22b"},
      {"GET", "/a\\x22", "GET /a\\x5Cx22"},  // a literal escape stays distinguishable
      {"GET", "/\r\n\t\x01\x1F\x7F", "GET /\\x0D\\x0A\\x09\\x01\\x1F\\x7F"},
      {"GET", "/n\0ul"s, "GET /n\\x00ul"},
      {"G\"ET", "/", "G\\x22ET /"},
      // A path that would end the line and start a fake one.
      {"GET", "/x\" 200 0 0.001ms\n2024-01-01 00:00:00 [10.0.0.1] \"GET /admin",
       "GET /x\\x22 200 0 0.001ms\\x0A2024-01-01 00:00:00 [10.0.0.1] \\x22GET /admin"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatAccessLine(localMoment(), "::1", c.method, c.path, 200, 5, 100us),
              "2024-03-05 07:08:09 [::1] \"" + c.logged + "\" 200 5 0.100ms")
        << c.path;
  }
}

TEST(LineLogger, AppendsWholeLines) {
  const fs::path file = fs::temp_directory_path() / ("tc-access-" + std::to_string(::getpid()));
  std::ofstream(file) << "earlier\n";
  auto open = [&] { return ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644); };
  {
    // Two loggers on one file, as when two requests race to open it: both lines land whole.
    LineLogger a(open());
    LineLogger b(open());
    a.println("first");
    b.println("second");
    a.println("third");
  }
  std::stringstream content;
  content << std::ifstream(file).rdbuf();
  EXPECT_EQ(content.str(), "earlier\nfirst\nsecond\nthird\n");
  fs::remove(file);
}

TEST(Recorder, TracksStatusAndReportedBytes) {
  test::RecordingWriter inner;
  rw rec(inner);
  rec.header().set("X-Test", "1");
  test::runAwaitable([&]() -> awaitable<void> {
    co_await rec.write("hello ");
    co_await rec.write("world");
  }());
  // No writeHeader: the recorder keeps its 200.
  EXPECT_EQ(rec.status, 200);
  EXPECT_EQ(rec.size, 11);
  EXPECT_EQ(inner.body, "hello world");
  EXPECT_EQ(inner.sentHeader.get("X-Test"), "1");
}

TEST(Recorder, CountsPartialWriteOnError) {
  test::RecordingWriter inner;
  inner.failAfter = 4;
  rw rec(inner);
  rec.writeHeader(502);
  const http::IoResult r = test::runAwaitable(rec.write("0123456789"));
  EXPECT_EQ(r.bytes, 4u);
  EXPECT_EQ(r.ec, asio::error::broken_pipe);
  EXPECT_EQ(rec.size, 4);
  EXPECT_EQ(rec.status, 502);
  EXPECT_EQ(inner.status, 502);
}

}  // namespace
}  // namespace tc
