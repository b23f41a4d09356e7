#include "proxy/access_log.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <string>

#include "util/text.hpp"

namespace tc {

LineLogger::~LineLogger() {
  if (fd_ >= 0) ::close(fd_);
}

void LineLogger::println(std::string_view line) {
  // One writev per line: with O_APPEND the kernel keeps concurrent lines whole, and the line
  // needs no copy to gain its line feed.
  iovec iov[2] = {{const_cast<char*>(line.data()), line.size()}, {const_cast<char*>("\n"), 1}};
  ssize_t n;
  do {
    n = ::writev(fd_, iov, 2);
  } while (n < 0 && errno == EINTR);
  std::size_t done = n > 0 ? static_cast<std::size_t>(n) : 0;
  const std::size_t total = line.size() + 1;
  if (n <= 0 || done == total) return;
  // A short write (disk nearly full): finish what can be written.
  std::string rest = std::string(line).append("\n").substr(done);
  const char* p = rest.data();
  std::size_t left = rest.size();
  while (left > 0) {
    ssize_t w = ::write(fd_, p, left);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    left -= static_cast<std::size_t>(w);
  }
}

std::string formatAccessLine(std::chrono::system_clock::time_point when, std::string_view clientAddr,
                             std::string_view method, std::string_view path, int status,
                             std::int64_t bytes, std::chrono::nanoseconds duration) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  // The local-time conversion takes a process-wide lock; do it once a second per thread.
  thread_local std::time_t cachedSecond = -1;
  thread_local char stamp[32];
  thread_local std::size_t stampLen = 0;
  if (t != cachedSecond) {
    std::tm tm{};
    localtime_r(&t, &tm);
    stampLen = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    cachedSecond = t;
  }

  // Whole microseconds first, then milliseconds: 1,234,567 ns is 1.234ms.
  const double ms = static_cast<double>(duration.count() / 1000) / 1000.0;
  char tail[96];
  const int tailLen = std::snprintf(tail, sizeof tail, "\" %d %" PRId64 " %.3fms", status, bytes, ms);

  std::string line;
  line.reserve(stampLen + clientAddr.size() + method.size() + path.size() + 64);
  line.append(stamp, stampLen).append(" [").append(clientAddr).append("] \"");
  // Method and path come from the client: escaped, they cannot end the line early or close
  // the quoted request field, so every line in the file is one the proxy wrote.
  appendVisible(line, method);
  line.push_back(' ');
  appendVisible(line, path);
  if (tailLen > 0) line.append(tail, std::min<std::size_t>(static_cast<std::size_t>(tailLen), sizeof tail - 1));
  return line;
}

awaitable<http::IoResult> rw::write(std::string_view data) {
  http::IoResult r = co_await inner_.write(data);
  size += static_cast<std::int64_t>(r.bytes);
  co_return r;
}

}  // namespace tc
