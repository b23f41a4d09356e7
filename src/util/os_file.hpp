#pragma once
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace tc {

// Owns a file descriptor; closes it when it goes.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now so that a failing close can be reported.
  int close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// Failures of the file helpers below as operator-readable text, "<op> <path>: <reason>" (for
// example "open /x: Permission denied"); empty on success.
using OsError = std::string;

OsError osErrorText(std::string_view op, std::string_view path, int err);

// The system's text for an errno value (thread-safe, unlike strerror).
std::string errnoText(int err);

struct FileText {
  std::string data;
  OsError error;
};

// Reads up to len bytes at offset, going on after short reads: the count read (short only at
// the end of the file), or -1 with errno.
ssize_t readAt(int fd, char* buf, std::size_t len, std::uint64_t offset);

// Reads a whole regular file (a directory fails with its read error).
FileText readWholeFile(const std::string& path);
// The same for a path relative to the directory open as dirFd.
FileText readWholeFileAt(int dirFd, const std::string& path);

// Creates path with the given permission bits (subject to the umask) or truncates it. With
// enforceMode an existing file is also set to exactly those bits, so a file holding a secret
// never keeps looser permissions from before.
[[nodiscard]] OsError writeWholeFile(const std::string& path, std::string_view data, mode_t mode,
                                     bool enforceMode = false);

// The target of a /proc "exe" link (dirFd and link as for readlinkat), without the mark the
// kernel appends once the file has been replaced, as a package upgrade does: the path the
// executable file has on disk now. Empty when it cannot be read.
std::string executableLinkTarget(int dirFd, const char* link);

// Removes a file, link or empty directory.
[[nodiscard]] OsError removePath(const std::string& path);

// Creates a symbolic link at linkPath pointing to target.
[[nodiscard]] OsError makeSymlink(const std::string& target, const std::string& linkPath);

// Creates path and any missing parents with the given permission bits.
[[nodiscard]] OsError makeDirectories(const std::string& path, mode_t mode);

}  // namespace tc
