#include "http/http_time.hpp"

#include <time.h>

#include <cstdint>
#include <cstring>

namespace tc::http {

namespace {

constexpr char kDays[] = "ThuFriSatSunMonTueWed";  // 1970-01-01 was a Thursday
constexpr char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";

void put2(char* p, unsigned v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

}  // namespace

HTTPTime::HTTPTime(std::time_t t) noexcept {
  // Days and seconds of the day, then the civil date of the day count (proleptic Gregorian,
  // eras of 400 years).
  std::int64_t days = t / 86400;
  std::int64_t secs = t % 86400;
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned day = doy - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2);
  if (year < 0 || year > 9999) {  // outside the four digits of the format: as the C library says
    std::tm tm{};
    gmtime_r(&t, &tm);
    size_ = std::strftime(text_, sizeof text_, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return;
  }
  const auto weekday = static_cast<unsigned>(((days % 7) + 7) % 7);
  char* p = text_;
  std::memcpy(p, kDays + 3 * weekday, 3);
  p[3] = ',';
  p[4] = ' ';
  put2(p + 5, day);
  p[7] = ' ';
  std::memcpy(p + 8, kMonths + 3 * (month - 1), 3);
  p[11] = ' ';
  put2(p + 12, static_cast<unsigned>(year / 100));
  put2(p + 14, static_cast<unsigned>(year % 100));
  p[16] = ' ';
  put2(p + 17, static_cast<unsigned>(secs / 3600));
  p[19] = ':';
  put2(p + 20, static_cast<unsigned>(secs / 60 % 60));
  p[22] = ':';
  put2(p + 23, static_cast<unsigned>(secs % 60));
  std::memcpy(p + 25, " GMT", 4);
  size_ = 29;
}

std::optional<std::time_t> parseHTTPTime(std::string_view text) {
  // strptime needs a terminated string; dates are short, anything longer is not one.
  if (text.empty() || text.size() > 64) return std::nullopt;
  char buf[65];
  text.copy(buf, text.size());
  buf[text.size()] = '\0';
  static constexpr const char* kForms[] = {
      "%a, %d %b %Y %H:%M:%S GMT",  // IMF-fixdate
      "%A, %d-%b-%y %H:%M:%S GMT",  // RFC 850
      "%a %b %e %H:%M:%S %Y",       // asctime
  };
  for (const char* form : kForms) {
    std::tm tm{};
    const char* end = strptime(buf, form, &tm);
    if (end != nullptr && *end == '\0') return timegm(&tm);
  }
  return std::nullopt;
}

}  // namespace tc::http
