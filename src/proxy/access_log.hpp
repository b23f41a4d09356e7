#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "http/response_writer.hpp"
#include "util/deadline.hpp"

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
  // The file was reopened: lines from now on belong in the new one. Any thread.
  void retire() { retired_.store(true, std::memory_order_relaxed); }
  bool retired() const { return retired_.load(std::memory_order_relaxed); }

 private:
  int fd_;
  std::atomic<bool> retired_{false};
};

// The access lines of one event loop on their way to the files. A quiet loop writes each line
// as its answer ends. A pass of the loop that ends with lines held back shows a busy loop: its
// lines, and every line after them, are then held until the next tick of the loop's deadline
// wheel (a tenth of a second, two at worst) and go out together, one write per file: a loaded
// server writes a file a few times a second instead of once or twice per pass. A file reopened
// since (log rotation) gets the lines held for it at once, and new lines go to the new file.
// Lines still held when the loop is torn down — a clean stop — are written then: none is lost.
// Used only on its loop's thread.
class AccessLogBatch : public asio::execution_context::service {
 public:
  using key_type = AccessLogBatch;
  static asio::execution_context::id id;

  explicit AccessLogBatch(asio::execution_context& ctx);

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
  // Held past this, a file's lines go out without waiting.
  static constexpr std::size_t kMaxHeld = 64 * 1024;
  // Due at once: the lines go out at the wheel's next tick.
  static constexpr std::chrono::milliseconds kHoldFor{1};
  // Emptied line buffers kept for the next pass, so a steady load stops allocating them.
  static constexpr std::size_t kSpare = 4;
  struct Held {
    std::string host;
    std::shared_ptr<LineLogger> logger;
    std::string lines;
  };
  Held* heldFor(std::string_view host);
  void append(Held& h, std::string_view line);
  void writeOut(Held& h);
  // Writes out what h holds and keeps its room for a later Held; h is then dropped.
  void letGo(Held& h);
  void endPass();
  void flush();
  void shutdown() override {
    due_.disarm();
    flush();
  }

  std::vector<Held> held_;  // the few files a loop writes to: a short list beats a map
  std::vector<std::string> spare_;
  std::string scratch_;
  Deadline due_;  // armed while a busy loop holds lines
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
