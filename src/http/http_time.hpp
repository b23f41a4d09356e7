#pragma once
#include <cstddef>
#include <ctime>
#include <optional>
#include <string_view>

namespace tc::http {

// "Sun, 06 Nov 1994 08:49:37 GMT" (IMF-fixdate) for a time in seconds since the epoch, held in
// place: an answer's date fields cost no allocation and no time-zone lookup.
class HTTPTime {
 public:
  explicit HTTPTime(std::time_t t) noexcept;
  std::string_view view() const noexcept { return {text_, size_}; }

 private:
  char text_[40];
  std::size_t size_ = 0;
};

// Parses the three HTTP date forms: IMF-fixdate, the obsolete RFC 850 form and asctime.
std::optional<std::time_t> parseHTTPTime(std::string_view text);

}  // namespace tc::http
