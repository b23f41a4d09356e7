#pragma once
// Shared pieces of the static-file tests: requests, a writer that also offers the zero-copy
// capability, and a temporary tree.
#include <unistd.h>

#include <string>
#include <string_view>

#include "config/temp_dir.hpp"
#include "http/file_server.hpp"
#include "http/request.hpp"
#include "support/recording_writer.hpp"

namespace tc::test {

inline http::Request makeRequest(std::string_view method, std::string_view target,
                                 std::initializer_list<std::pair<const char*, std::string>> headers = {}) {
  http::Request req;
  req.method = std::string(method);
  req.host = "static.test";
  req.remoteAddr = "203.0.113.7:40000";
  if (!http::parseTarget(target, method, req)) throw std::invalid_argument(std::string(target));
  for (const auto& [name, value] : headers) req.headers.add(name, value);
  return req;
}

// A writer that offers the zero-copy path like a plain-TCP connection does; what goes through
// it lands in the body too and is counted apart.
class SendingWriter : public RecordingWriter, public http::FileSender {
 public:
  http::FileSender* fileSender() override { return this; }
  awaitable<http::IoResult> sendFile(int fd, std::uint64_t offset, std::uint64_t count) override {
    ++sendFileCalls;
    std::string buf(count, '\0');
    ssize_t n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(offset));
    if (n < 0) co_return http::IoResult{0, error_code(errno, boost::system::system_category())};
    buf.resize(static_cast<std::size_t>(n));
    auto r = co_await write(buf);
    sentDirect += r.bytes;
    co_return r;
  }
  int sendFileCalls = 0;
  std::uint64_t sentDirect = 0;
};

// Runs serveFile against a recorder of the answer.
struct Served {
  int status;
  http::Headers header;
  std::string body;
  std::uint64_t direct;
};

inline Served serve(const http::Request& req, const std::string& path, bool zeroCopy = false,
                    http::Headers preset = {}) {
  SendingWriter w;
  w.headers = std::move(preset);
  std::uint64_t direct = runAwaitable(
      http::serveFile(w, zeroCopy ? w.fileSender() : nullptr, req, path));
  if (!w.committed()) w.writeHeader(200);
  return {w.status, w.sentHeader, w.body, direct};
}

// Bytes that differ at every position of a short period, so a misplaced range shows.
inline std::string patterned(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return s;
}

}  // namespace tc::test
