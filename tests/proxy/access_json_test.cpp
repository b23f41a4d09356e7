/*
 * Checks access-log lines in their JSON form by parsing them back, so escaping is judged by a real
 * JSON parser rather than by comparing raw text. The tests share one fully filled record and
 * change only the fields they examine. All but the last call the formatter directly; the last logs
 * through a server object and reads the resulting file.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include <chrono>
#include <ctime>
#include <fstream>
#include <regex>
#include <string>

#include "config/temp_dir.hpp"
#include "proxy/access_log.hpp"
#include "proxy/proxy_server.hpp"
#include "util/json_text.hpp"

namespace tc {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
namespace json = boost::json;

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

// The checks here do not stop the test. A line that fails to parse, or is not an object, yields an
// empty object, and the caller's next at() then throws, which also fails the test.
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
  // Durations are cut to whole microseconds, not rounded: 1,234,567 ns becomes 1234 us and reads
  // 1.234, where rounding would give 1.235.
  EXPECT_DOUBLE_EQ(o.at("duration_ms").to_number<double>(), 1.234);
  EXPECT_EQ(o.at("upstream"), "http://127.0.0.1:8080");
  // The same cut at the edge: 999,999 ns stays 0.999 and does not become 1.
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

// Starts from local calendar fields, so the expected date and time are the same in whatever zone
// the test runs; only the offset suffix varies.
TEST(AccessJson, TimeCarriesTheLocalOffset) {
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 5;
  tm.tm_hour = 7;
  tm.tm_min = 8;
  tm.tm_sec = 9;
  // Lets mktime work out whether daylight saving applies on that date.
  tm.tm_isdst = -1;
  // Also fills in tm_gmtoff, so this must come before the offset is read.
  const std::time_t t = std::mktime(&tm);
  const json::object o =
      parsed(formatAccessJson(std::chrono::system_clock::from_time_t(t) + 42ms, sampleRecord()));
  const long offset = tm.tm_gmtoff / 60;
  char zone[8];
  // The sign is printed apart from the digits, since dividing a negative offset would put a minus
  // in both parts. For example, -12600 s is -210 minutes and gives "-03:30".
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+',
                (offset < 0 ? -offset : offset) / 60, (offset < 0 ? -offset : offset) % 60);
  EXPECT_EQ(o.at("time"), "2024-03-05T07:08:09.042"s + zone);
}

TEST(AccessJson, UnknownFieldsAreNull) {
  AccessRecord r = sampleRecord();
  r.upstream = {};
  // An unknown time is marked by a negative value, while the text fields here are unknown when
  // empty.
  r.upstreamTime = -1ns;
  r.tlsVersion = {};
  r.userAgent = {};
  r.referer = {};
  const json::object o = parsed(formatAccessJson(std::chrono::system_clock::now(), r));
  // at() throws on a missing key, so each field must be present with a null value, not left out.
  for (const char* key : {"upstream", "upstream_ms", "tls", "user_agent", "referer"})
    EXPECT_TRUE(o.at(key).is_null()) << key;
}

// Whatever the client sends in the path, method or headers stays inside its string: one line,
// one object, and the text reads back as sent (bytes that are not UTF-8 as U+FFFD).
TEST(AccessJson, HostileClientTextStaysInItsField) {
  // The s suffix keeps the text after the embedded zero byte; a plain literal would be cut off
  // there when converted to a string.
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
    // The 14 keys are those EveryFieldReadsBack looks up; a key smuggled in through the text would
    // raise the count.
    EXPECT_EQ(o.size(), 14u) << line;
    // The record's own 201 must survive the 200 planted in one of the texts.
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
  // This form takes no upstream argument, so that field must come out null below.
  server.logReq("shop.test", "GET", "/search", "::1", 200, 7, 1ms);  // the short form too

  // Both records name the same host and so share one file, in call order. The loop is never run
  // and the server still exists, so the lines must already be written when logReq returns.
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
