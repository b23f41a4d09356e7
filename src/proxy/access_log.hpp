#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "http/response_writer.hpp"

namespace tc {

// A per-host access log file: each line goes to the file in one append write.
class LineLogger {
 public:
  explicit LineLogger(int fd) : fd_(fd) {}
  ~LineLogger();
  LineLogger(const LineLogger&) = delete;
  LineLogger& operator=(const LineLogger&) = delete;
  // Appends line + "\n"; errors are ignored.
  void println(std::string_view line);

 private:
  int fd_;
};

// "%s [%s] \"%s %s\" %d %d %.3fms" with the local time of `when`; control bytes, '"' and '\\'
// in the method and the path are written as \xHH.
std::string formatAccessLine(std::chrono::system_clock::time_point when, std::string_view clientAddr,
                             std::string_view method, std::string_view path, int status,
                             std::int64_t bytes, std::chrono::nanoseconds duration);

// Everything an access-log line can say about one request. Views: valid during the call.
struct AccessRecord {
  std::string_view host;  // hostKey: names the file
  std::string_view method;
  std::string_view path;
  std::string_view clientAddr;
  int status = 200;
  std::int64_t bytes = 0;  // body bytes sent
  std::chrono::nanoseconds duration{0};
  // Written by the JSON form only; empty, or negative for the time, when not known.
  std::int64_t bytesIn = 0;
  std::string_view upstream;
  std::chrono::nanoseconds upstreamTime{-1};
  std::string_view protocol;    // "HTTP/1.1", "HTTP/2"
  std::string_view tlsVersion;  // "TLSv1.3"; empty on plain HTTP
  std::string_view userAgent;
  std::string_view referer;
};

// One JSON object (no line end) with every field of the record; the time is `when` in local
// time with its offset, to the millisecond. Unknown fields are null; every text is escaped,
// bytes that are not UTF-8 included.
std::string formatAccessJson(std::chrono::system_clock::time_point when, const AccessRecord& r);

// The response recorder: remembers the status and the body bytes written. It offers only the
// core writer operations, none of the optional capabilities.
class rw final : public http::ResponseWriter {
 public:
  explicit rw(http::ResponseWriter& inner) : inner_(inner) {}
  http::Headers& header() override { return inner_.header(); }
  void writeHeader(int code) override {
    status = code;
    inner_.writeHeader(code);
  }
  awaitable<http::IoResult> write(std::string_view data) override;
  void abort() override { inner_.abort(); }
  http::Headers& trailers() override { return inner_.trailers(); }

  int status = 200;
  std::int64_t size = 0;

 private:
  http::ResponseWriter& inner_;
};

}  // namespace tc
