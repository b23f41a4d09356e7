#include "http/http_time.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

namespace tc::http {
namespace {

std::string byTheCLibrary(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  return std::string(buf, std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm));
}

// The date is worked out by hand; the C library is the reference on every kind of day:
// the epoch, before it, leap days of the 400- and 4-year rules, a non-leap century, year ends,
// and the years past four digits that only the C library can write. Years before 1000 keep the
// format's four digits, where the C library writes fewer.
TEST(HTTPTime, WritesWhatTheCLibraryWrites) {
  const std::time_t cases[] = {
      0,           784111777,      -1,          -86400,        -2208988800,  951782400,
      951868799,   4107542400,     1709164800,  1735689599,    1735689600,   253402300799,
      253402300800, -62200000000, 2147483647,  4102444800 - 1,
  };
  for (const std::time_t t : cases) EXPECT_EQ(HTTPTime(t).view(), byTheCLibrary(t)) << t;
  EXPECT_EQ(HTTPTime(784111777).view(), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(HTTPTime(-62135596800).view(), "Mon, 01 Jan 0001 00:00:00 GMT");
  // Every second of a leap day's end and the day after, and a run of days across years.
  for (std::time_t t = 951868700; t < 951868900; ++t) ASSERT_EQ(HTTPTime(t).view(), byTheCLibrary(t)) << t;
  for (std::time_t t = -800000000; t < 4200000000; t += 86399 * 7)
    ASSERT_EQ(HTTPTime(t).view(), byTheCLibrary(t)) << t;
  EXPECT_EQ(parseHTTPTime(HTTPTime(1735689600).view()), 1735689600);
}

}  // namespace
}  // namespace tc::http
