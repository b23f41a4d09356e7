#include "proxy/access_log.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "util/json_text.hpp"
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
  write(std::string(line).append("\n").substr(done));
}

void LineLogger::write(std::string_view lines) {
  while (!lines.empty()) {
    const ssize_t w = ::write(fd_, lines.data(), lines.size());
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    lines.remove_prefix(static_cast<std::size_t>(w));
  }
}

asio::execution_context::id AccessLogBatch::id;

AccessLogBatch::AccessLogBatch(asio::execution_context& ctx)
    : asio::execution_context::service(ctx),
      due_(static_cast<asio::io_context&>(ctx).get_executor(), [this] { flush(); }) {}

void AccessLogBatch::add(std::string_view host, std::shared_ptr<LineLogger> logger,
                         std::string_view line) {
  Held* held = heldFor(host);
  if (!held) {
    std::string lines;
    if (!spare_.empty()) {
      lines = std::move(spare_.back());
      spare_.pop_back();
    }
    held = &held_.emplace_back(Held{std::string(host), std::move(logger), std::move(lines)});
  }
  // The first line of a pass of a quiet loop goes out at once, as it would alone; the lines that
  // follow it wait, for the end of the pass or, once the loop is busy, for the wheel's tick.
  if (!posted_ && !due_.armed()) {
    held->logger->println(line);
    posted_ = true;
    asio::post(static_cast<asio::io_context&>(context()), [this] { endPass(); });
    return;
  }
  append(*held, line);
}

bool AccessLogBatch::addToHeld(std::string_view host, std::string_view line) {
  Held* held = heldFor(host);
  if (held) append(*held, line);
  return held != nullptr;
}

AccessLogBatch::Held* AccessLogBatch::heldFor(std::string_view host) {
  auto it = std::find_if(held_.begin(), held_.end(), [&](const Held& h) { return h.host == host; });
  if (it == held_.end()) return nullptr;
  if (!it->logger->retired()) return &*it;
  // Reopened: what is held was logged before and goes to the old file; the next line looks up
  // the new one.
  letGo(*it);
  if (&*it != &held_.back()) *it = std::move(held_.back());
  held_.pop_back();
  return nullptr;
}

void AccessLogBatch::append(Held& h, std::string_view line) {
  h.lines.append(line).push_back('\n');
  if (h.lines.size() >= kMaxHeld) writeOut(h);
}

void AccessLogBatch::writeOut(Held& h) {
  if (!h.lines.empty()) h.logger->write(h.lines);
  h.lines.clear();
}

void AccessLogBatch::endPass() {
  posted_ = false;
  const bool holding =
      std::any_of(held_.begin(), held_.end(), [](const Held& h) { return !h.lines.empty(); });
  if (holding) due_.arm(kHoldFor);
  else flush();  // nothing held: only the loggers go
}

void AccessLogBatch::letGo(Held& h) {
  writeOut(h);
  if (spare_.size() < kSpare) spare_.push_back(std::move(h.lines));
}

void AccessLogBatch::flush() {
  for (Held& h : held_) letGo(h);
  // The loggers go too: a file reopened since is closed once no batch or writer holds it.
  held_.clear();
}

namespace {

void appendNumber(std::string& out, std::int64_t n) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

// Milliseconds with three decimals, from whole microseconds: 1,234,567 ns is "1.234".
void appendMillis(std::string& out, std::chrono::nanoseconds d) {
  std::int64_t us = d.count() / 1000;
  if (us < 0) {
    out.push_back('-');
    us = -us;
  }
  appendNumber(out, us / 1000);
  const int frac = static_cast<int>(us % 1000);
  const char digits[4] = {'.', static_cast<char>('0' + frac / 100),
                          static_cast<char>('0' + frac / 10 % 10), static_cast<char>('0' + frac % 10)};
  out.append(digits, sizeof digits);
}

}  // namespace

void appendAccessLine(std::string& line, std::chrono::system_clock::time_point when,
                      std::string_view clientAddr, std::string_view method, std::string_view path,
                      int status, std::int64_t bytes, std::chrono::nanoseconds duration) {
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
  line.reserve(line.size() + stampLen + clientAddr.size() + method.size() + path.size() + 64);
  line.append(stamp, stampLen).append(" [").append(clientAddr).append("] \"");
  // Method and path come from the client: escaped, they cannot end the line early or close
  // the quoted request field, so every line in the file is one the proxy wrote.
  appendVisible(line, method);
  line.push_back(' ');
  appendVisible(line, path);
  line.append("\" ");
  appendNumber(line, status);
  line.push_back(' ');
  appendNumber(line, bytes);
  line.push_back(' ');
  appendMillis(line, duration);
  line.append("ms");
}

std::string formatAccessLine(std::chrono::system_clock::time_point when, std::string_view clientAddr,
                             std::string_view method, std::string_view path, int status,
                             std::int64_t bytes, std::chrono::nanoseconds duration) {
  std::string line;
  appendAccessLine(line, when, clientAddr, method, path, status, bytes, duration);
  return line;
}

namespace {

// "2026-03-16T14:05:09.042+01:00": local time with its offset from UTC.
void appendIsoTime(std::string& out, std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const std::time_t t = system_clock::to_time_t(when);
  // The local-time conversion takes a process-wide lock; do it once a second per thread.
  thread_local std::time_t cachedSecond = -1;
  thread_local char date[32];
  thread_local char zone[8];
  if (t != cachedSecond) {
    std::tm tm{};
    localtime_r(&t, &tm);
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
    const long offset = tm.tm_gmtoff / 60;
    const long a = offset < 0 ? -offset : offset;
    std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+', a / 60 % 100, a % 60);
    cachedSecond = t;
  }
  auto ms = duration_cast<milliseconds>(when.time_since_epoch()).count() % 1000;
  if (ms < 0) ms += 1000;
  char frac[8];
  std::snprintf(frac, sizeof frac, ".%03d", static_cast<int>(ms));
  out.append(date).append(frac).append(zone);
}

void appendTextOrNull(std::string& out, std::string_view key, std::string_view value) {
  out.append(",\"").append(key).append("\":");
  if (value.empty()) {
    out.append("null");
  } else {
    appendJsonString(out, value);
  }
}

}  // namespace

void appendAccessJson(std::string& out, std::chrono::system_clock::time_point when,
                      const AccessRecord& r) {
  out.reserve(out.size() + 256 + r.path.size() + r.userAgent.size() + r.referer.size());
  out.append("{\"time\":\"");
  appendIsoTime(out, when);
  out.append("\",\"client\":");
  appendJsonString(out, r.clientAddr);
  out.append(",\"method\":");
  appendJsonString(out, r.method);
  out.append(",\"path\":");
  appendJsonString(out, r.path);
  out.append(",\"status\":").append(std::to_string(r.status));
  out.append(",\"bytes_in\":").append(std::to_string(r.bytesIn));
  out.append(",\"bytes_out\":").append(std::to_string(r.bytes));
  out.append(",\"duration_ms\":");
  appendMillis(out, r.duration);
  appendTextOrNull(out, "upstream", r.upstream);
  out.append(",\"upstream_ms\":");
  if (r.upstreamTime.count() < 0) {
    out.append("null");
  } else {
    appendMillis(out, r.upstreamTime);
  }
  appendTextOrNull(out, "protocol", r.protocol);
  appendTextOrNull(out, "tls", r.tlsVersion);
  appendTextOrNull(out, "user_agent", r.userAgent);
  appendTextOrNull(out, "referer", r.referer);
  out.push_back('}');
}

std::string formatAccessJson(std::chrono::system_clock::time_point when, const AccessRecord& r) {
  std::string out;
  appendAccessJson(out, when, r);
  return out;
}

awaitable<http::IoResult> rw::write(std::string_view data) {
  http::IoResult r = co_await inner_.write(data);
  size += static_cast<std::int64_t>(r.bytes);
  co_return r;
}

}  // namespace tc
