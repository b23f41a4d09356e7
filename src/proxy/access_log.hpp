#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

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
  // Appends whole lines ("\n" included) in one write as far as the kernel takes them.
  void write(std::string_view lines);

 private:
  int fd_;
};

// The access lines of one event loop on their way to the files. The first line of a pass of
// the loop is written at once; the lines that other handlers of the same pass produce are held
// and go out after the pass (a posted flush), one write per file. A quiet loop thus writes each
// line as its answer ends, a busy one twice per pass however many requests it finished. Lines
// still held when the loop is torn down — a clean stop — are written then. Used only on its
// loop's thread.
class AccessLogBatch : public asio::execution_context::service {
 public:
  using key_type = AccessLogBatch;
  static asio::execution_context::id id;

  explicit AccessLogBatch(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  // A line for host's file, through logger.
  void add(std::string_view host, std::shared_ptr<LineLogger> logger, std::string_view line);
  // The same, when this pass already writes to host's file; false otherwise. Looking the
  // logger up again would take the server's lock and a reference to it: locked writes on
  // lines that every loop writes.
  bool addToHeld(std::string_view host, std::string_view line);
  // Room to format the next line in, kept from line to line.
  std::string& scratch() {
    scratch_.clear();
    return scratch_;
  }

 private:
  // Held past this, a file's lines go out without waiting for the pass to end.
  static constexpr std::size_t kMaxHeld = 64 * 1024;
  // Emptied line buffers kept for the next pass, so a steady load stops allocating them.
  static constexpr std::size_t kSpare = 4;
  struct Held {
    std::string host;
    std::shared_ptr<LineLogger> logger;
    std::string lines;
  };
  Held* heldFor(std::string_view host);
  void append(Held& h, std::string_view line);
  void flush();
  void shutdown() override { flush(); }

  std::vector<Held> held_;  // the few files one pass writes to: a short list beats a map
  std::vector<std::string> spare_;
  std::string scratch_;
  bool posted_ = false;
};

// "%s [%s] \"%s %s\" %d %d %.3fms" with the local time of `when`; control bytes, '"' and '\\'
// in the method and the path are written as \xHH.
std::string formatAccessLine(std::chrono::system_clock::time_point when, std::string_view clientAddr,
                             std::string_view method, std::string_view path, int status,
                             std::int64_t bytes, std::chrono::nanoseconds duration);
// The same, appended to `line`.
void appendAccessLine(std::string& line, std::chrono::system_clock::time_point when,
                      std::string_view clientAddr, std::string_view method, std::string_view path,
                      int status, std::int64_t bytes, std::chrono::nanoseconds duration);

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
void appendAccessJson(std::string& out, std::chrono::system_clock::time_point when,
                      const AccessRecord& r);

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
  bool writeNow(std::string_view data, http::IoResult& r) override {
    if (!inner_.writeNow(data, r)) return false;
    size += static_cast<std::int64_t>(r.bytes);
    return true;
  }
  void abort() override { inner_.abort(); }
  http::Headers& trailers() override { return inner_.trailers(); }

  int status = 200;
  std::int64_t size = 0;

 private:
  http::ResponseWriter& inner_;
};

}  // namespace tc
