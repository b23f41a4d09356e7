#include "proxy/access_log.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <string>

namespace tc {

LineLogger::~LineLogger() {
  if (fd_ >= 0) ::close(fd_);
}

void LineLogger::println(std::string_view line) {
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line).push_back('\n');
  // One write per line: with O_APPEND the kernel keeps concurrent lines whole. The loop only
  // matters for an interrupted or short write.
  const char* p = buf.data();
  std::size_t left = buf.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

std::string formatAccessLine(std::chrono::system_clock::time_point when, std::string_view clientAddr,
                             std::string_view method, std::string_view path, int status,
                             std::int64_t bytes, std::chrono::nanoseconds duration) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  const std::size_t stampLen = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);

  // Whole microseconds first, then milliseconds: 1,234,567 ns is 1.234ms.
  const double ms = static_cast<double>(duration.count() / 1000) / 1000.0;
  char tail[96];
  const int tailLen = std::snprintf(tail, sizeof tail, "\" %d %" PRId64 " %.3fms", status, bytes, ms);

  std::string line;
  line.reserve(stampLen + clientAddr.size() + method.size() + path.size() + 64);
  line.append(stamp, stampLen).append(" [").append(clientAddr).append("] \"");
  line.append(method).append(" ").append(path);
  if (tailLen > 0) line.append(tail, std::min<std::size_t>(static_cast<std::size_t>(tailLen), sizeof tail - 1));
  return line;
}

awaitable<http::IoResult> rw::write(std::string_view data) {
  http::IoResult r = co_await inner_.write(data);
  size += static_cast<std::int64_t>(r.bytes);
  co_return r;
}

}  // namespace tc
