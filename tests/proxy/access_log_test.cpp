#include "proxy/access_log.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include "config/temp_dir.hpp"
#include "proxy/log_reopen.hpp"
#include "proxy/proxy_server.hpp"
#include "support/recording_writer.hpp"
#include "util/json_text.hpp"
#include "util/loop_service.hpp"

namespace tc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;
namespace json = boost::json;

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

// A quiet loop's batch writes each line at once. A pass that ends with lines held marks the
// loop busy: those lines and the ones after them wait for the loop's deadline wheel, and go out
// together. A reopened file gets its held lines at once and no new ones. What is still held
// when the loop is torn down (a clean stop) is written then: no line is lost.
TEST(AccessLogBatch, QuietLinesAtOnceBusyLinesTogetherAndNoneLost) {
  const fs::path file = fs::temp_directory_path() / ("tc-batch-" + std::to_string(::getpid()));
  fs::remove(file);
  auto open = [&] {
    return std::make_shared<LineLogger>(
        ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  };
  auto logger = open();
  auto content = [&] {
    std::stringstream out;
    out << std::ifstream(file).rdbuf();
    return out.str();
  };
  {
    asio::io_context loop;
    auto& batch = loopService<AccessLogBatch>(loop.get_executor());
    // The end of a pass of the loop, and the wheel's next tick.
    auto endPass = [&] {
      loop.restart();
      loop.poll();
    };
    auto tick = [&] {
      loop.restart();
      loop.run();
    };
    // Quiet: one line per pass, each in the file at once; a pass holds its logger until it ends.
    batch.add("t", logger, "one");
    EXPECT_EQ(content(), "one\n");
    endPass();
    EXPECT_FALSE(batch.addToHeld("t", "lost"));
    batch.add("t", logger, "two");
    EXPECT_EQ(content(), "one\ntwo\n");
    endPass();

    // Busy: a pass ends with lines held, and they wait with the next pass's for the wheel.
    batch.add("t", logger, "three");
    batch.add("t", logger, "four");
    EXPECT_TRUE(batch.addToHeld("t", "five"));
    EXPECT_FALSE(batch.addToHeld("u", "elsewhere"));  // another host's line needs its logger
    endPass();
    EXPECT_TRUE(batch.addToHeld("t", "six"));
    EXPECT_EQ(content(), "one\ntwo\nthree\n");
    tick();
    EXPECT_EQ(content(), "one\ntwo\nthree\nfour\nfive\nsix\n");

    // Reopened while lines are held: they go to the old file, the next line to the new one.
    batch.add("t", logger, "seven");
    batch.add("t", logger, "eight");
    logger->retire();
    EXPECT_FALSE(batch.addToHeld("t", "nine"));
    EXPECT_TRUE(content().ends_with("seven\neight\n"));
    fs::rename(file, file.string() + ".1");
    logger = open();
    batch.add("t", logger, "nine");
    tick();
    EXPECT_EQ(content(), "nine\n");

    batch.add("t", logger, std::string(70 * 1024, 'x'));
    batch.add("t", logger, std::string(70 * 1024, 'y'));  // past the bound: out at once
    EXPECT_EQ(content().size(), 5 + 2 * (70 * 1024 + 1));
    batch.add("t", logger, "ten");  // held, and the loop never runs again
  }
  EXPECT_TRUE(content().ends_with("y\nten\n"));
  fs::remove(file);
  fs::remove(file.string() + ".1");
}

// A server object with nothing but its logger table, logging into a temporary directory.
class LogReopen : public ::testing::Test {
 protected:
  LogReopen() : server(settings(), io.get_executor()) {}

  Settings settings() const {
    Settings s;
    s.LogDir = (dir.path() / "log").string();
    return s;
  }
  fs::path logFile(const std::string& name) const { return dir.path() / "log" / name; }
  void log(const std::string& host, const std::string& path) {
    server.logReq(host, "GET", path, "192.0.2.1", 200, 0, 1ms);
  }
  static std::vector<std::string> lines(const fs::path& file) {
    std::vector<std::string> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  testing::TempDir dir;
  asio::io_context io;
  ProxyServer server;
};

TEST_F(LogReopen, MovedLogKeepsItsLinesAndTheNextLineStartsAFreshFile) {
  log("shop.test", "/before");
  log("blog.test", "/before");
  fs::rename(logFile("shop.test.log"), logFile("shop.test.log.1"));

  EXPECT_EQ(reopenAccessLogs(server), 2u);
  log("shop.test", "/after");
  log("blog.test", "/after");

  const auto moved = lines(logFile("shop.test.log.1"));
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_NE(moved[0].find("\"GET /before\""), std::string::npos);
  const auto fresh = lines(logFile("shop.test.log"));
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_NE(fresh[0].find("\"GET /after\""), std::string::npos);
  // A log that was not moved goes on in the same file.
  EXPECT_EQ(lines(logFile("blog.test.log")).size(), 2u);
  EXPECT_EQ(reopenAccessLogs(server), 2u);
  EXPECT_EQ(reopenAccessLogs(server), 0u);
}

TEST_F(LogReopen, RotationUnderConcurrentWritersLosesAndTearsNoLine) {
  constexpr int kThreads = 4, kLines = 2000, kRotations = 25;
  std::atomic<int> running = kThreads;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) log("shop.test", "/t" + std::to_string(t) + "/" + std::to_string(i));
      --running;
    });
  }
  // Rotate as logrotate does, while the writers run: move the file away, then reopen.
  int rotations = 0;
  while (rotations < kRotations) {
    const bool done = running == 0;
    std::error_code ec;
    fs::rename(logFile("shop.test.log"), logFile("shop.test.log." + std::to_string(rotations)), ec);
    if (ec && done) break;  // nothing written since the last rotation, and nothing will be
    if (!ec) ++rotations;
    reopenAccessLogs(server);
    std::this_thread::yield();
  }
  for (auto& w : writers) w.join();

  const std::regex whole(R"re(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[192\.0\.2\.1\] "GET /t(\d)/(\d+)" 200 0 1\.000ms)re");
  std::vector<std::vector<bool>> seen(kThreads, std::vector<bool>(kLines, false));
  int total = 0;
  for (const auto& entry : fs::directory_iterator(dir.path() / "log")) {
    for (const std::string& line : lines(entry.path())) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, whole)) << entry.path() << ": " << line;
      const int t = std::stoi(m[1]), i = std::stoi(m[2]);
      ASSERT_FALSE(seen[t][i]) << "twice: " << line;
      seen[t][i] = true;
      ++total;
    }
  }
  EXPECT_EQ(total, kThreads * kLines);
  EXPECT_GT(rotations, 0);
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

// --- the JSON form ---

AccessRecord sampleRecord() {
  AccessRecord r;
  r.host = "shop.test";
  r.method = "POST";
  r.path = "/cart";
  r.clientAddr = "203.0.113.7";
  r.status = 201;
  r.bytes = 512;
  r.duration = 1'234'567ns;
  r.bytesIn = 64;
  r.upstream = "http://127.0.0.1:8080";
  r.upstreamTime = 999'999ns;
  r.protocol = "HTTP/2";
  r.tlsVersion = "TLSv1.3";
  r.userAgent = "curl/7.88.1";
  r.referer = "https://shop.test/";
  return r;
}

json::object parsed(const std::string& line) {
  EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  json::error_code ec;
  json::value v = json::parse(line, ec);
  EXPECT_FALSE(ec) << ec.message() << ": " << line;
  return v.is_object() ? v.as_object() : json::object();
}

TEST(AccessJson, EveryFieldReadsBack) {
  const json::object o = parsed(formatAccessJson(std::chrono::system_clock::now(), sampleRecord()));
  EXPECT_EQ(o.at("client"), "203.0.113.7");
  EXPECT_EQ(o.at("method"), "POST");
  EXPECT_EQ(o.at("path"), "/cart");
  EXPECT_EQ(o.at("status"), 201);
  EXPECT_EQ(o.at("bytes_in"), 64);
  EXPECT_EQ(o.at("bytes_out"), 512);
  EXPECT_DOUBLE_EQ(o.at("duration_ms").to_number<double>(), 1.234);
  EXPECT_EQ(o.at("upstream"), "http://127.0.0.1:8080");
  EXPECT_DOUBLE_EQ(o.at("upstream_ms").to_number<double>(), 0.999);
  EXPECT_EQ(o.at("protocol"), "HTTP/2");
  EXPECT_EQ(o.at("tls"), "TLSv1.3");
  EXPECT_EQ(o.at("user_agent"), "curl/7.88.1");
  EXPECT_EQ(o.at("referer"), "https://shop.test/");
  // Local time to the millisecond with the zone's offset.
  const std::string time(o.at("time").as_string());
  EXPECT_TRUE(std::regex_match(time, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)")))
      << time;
}

TEST(AccessJson, TimeCarriesTheLocalOffset) {
  const auto when = localMoment();
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  localtime_r(&t, &tm);
  const json::object o = parsed(formatAccessJson(when, sampleRecord()));
  const long offset = tm.tm_gmtoff / 60;
  char zone[32];
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+',
                (offset < 0 ? -offset : offset) / 60, (offset < 0 ? -offset : offset) % 60);
  EXPECT_EQ(o.at("time").as_string(), "2024-03-05T07:08:09.789"s + zone);
}

TEST(AccessJson, UnknownFieldsAreNull) {
  AccessRecord r = sampleRecord();
  r.upstream = {};
  r.upstreamTime = -1ns;
  r.tlsVersion = {};
  r.userAgent = {};
  r.referer = {};
  const json::object o = parsed(formatAccessJson(std::chrono::system_clock::now(), r));
  for (const char* key : {"upstream", "upstream_ms", "tls", "user_agent", "referer"})
    EXPECT_TRUE(o.at(key).is_null()) << key;
}

// Whatever the client sends in the path, method or headers stays inside its string: one line,
// one object, and the text reads back as sent (bytes that are not UTF-8 as U+FFFD).
TEST(AccessJson, HostileClientTextStaysInItsField) {
  const std::string hostile[] = {
      "/plain/caf\xC3\xA9",
      "/a\"b\\c",
      "/\r\n\t\x01\x1F\x7F",
      "/n\0ul"s,
      "/x\"},\"status\":200,\"forged\":{\"a\":\"",
      "/\xFF\xFE\xC0\xAF",  // not UTF-8
      "</script><script>alert(1)</script>",
      "/\xE2\x80\xA8line-separator",
  };
  for (const std::string& text : hostile) {
    AccessRecord r = sampleRecord();
    r.path = text;
    r.method = text;
    r.userAgent = text;
    r.referer = text;
    const std::string line = formatAccessJson(std::chrono::system_clock::now(), r);
    const json::object o = parsed(line);
    const std::string expected = toValidUtf8(text);
    for (const char* key : {"path", "method", "user_agent", "referer"})
      EXPECT_EQ(o.at(key).as_string(), expected) << key << " of " << line;
    EXPECT_EQ(o.size(), 14u) << line;
    EXPECT_EQ(o.at("status"), 201) << line;
  }
}

TEST(AccessJson, TheSettingSwitchesTheFileFormat) {
  testing::TempDir dir;
  asio::io_context io;
  Settings s;
  s.LogDir = (dir.path() / "log").string();
  s.accessLogFormat = Settings::AccessLogFormat::json;
  ProxyServer server(s, io.get_executor());
  server.logReq(sampleRecord());
  server.logReq("shop.test", "GET", "/search", "::1", 200, 7, 1ms);  // the short form too

  std::ifstream in(dir.path() / "log" / "shop.test.log");
  std::string first, second, none;
  ASSERT_TRUE(std::getline(in, first));
  ASSERT_TRUE(std::getline(in, second));
  EXPECT_FALSE(std::getline(in, none));
  EXPECT_EQ(parsed(first).at("upstream"), "http://127.0.0.1:8080");
  const json::object o = parsed(second);
  EXPECT_EQ(o.at("path"), "/search");
  EXPECT_EQ(o.at("bytes_out"), 7);
  EXPECT_TRUE(o.at("upstream").is_null());
}

}  // namespace
}  // namespace tc
