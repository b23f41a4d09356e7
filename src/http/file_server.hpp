#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "http/file_cache.hpp"
#include "http/request.hpp"
#include "http/response_writer.hpp"

#include <sys/stat.h>

namespace tc::http {

// An owned file descriptor.
class FileHandle {
 public:
  explicit FileHandle(int fd = -1) : fd_(fd) {}
  FileHandle(FileHandle&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FileHandle& operator=(FileHandle&& o) noexcept;
  ~FileHandle();
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

// A path opened for serving, with its status; err is the errno of a failed open or stat.
// content holds the whole file when it came from (or went into) the loop's file cache; fd may
// then be closed.
struct OpenedFile {
  FileHandle fd;
  struct stat st {};
  int err = 0;
  FileCache::Content content;

  bool ok() const { return err == 0; }
  bool isDirectory() const { return ok() && S_ISDIR(st.st_mode); }
};

// Opens read-only and non-blocking (a FIFO must not stall the caller), symbolic links followed.
OpenedFile openFile(const std::string& path);
// The same answer through the loop's cache: a kept small file costs one stat, a settled small
// file read now is kept for the next request.
OpenedFile openFile(FileCache& cache, const std::string& path);

// Answers a request from one file-system path: the "/index.html" redirect, directory
// redirects, index files and listings, content type by extension or by sniffing,
// Last-Modified with the conditional fields, byte ranges, HEAD without a body.
//
// Everything is written through w. File bytes go through sender when one is given (the
// connection's zero-copy path); w may be a wrapper that does not see those, so their count is
// returned for the caller to account.
awaitable<std::uint64_t> serveFile(ResponseWriter& w, FileSender* sender, const Request& req,
                                   const std::string& path);
// The same for a path the caller has opened already (one open and stat fewer on the hot path).
awaitable<std::uint64_t> serveFile(ResponseWriter& w, FileSender* sender, const Request& req,
                                   const std::string& path, OpenedFile opened);

// The file server's plain-text error: drops the fields that described the file
// (Cache-Control, Content-Encoding, Etag, Last-Modified, Content-Length), then the plain form.
awaitable<void> fileServerError(ResponseWriter& w, int status, std::string_view message);

}  // namespace tc::http
