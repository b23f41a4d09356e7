#include "util/os_file.hpp"
#include "util/paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>


namespace tc {

std::string errnoText(int err) {
  return std::generic_category().message(err);
}

OsError osErrorText(std::string_view op, std::string_view path, int err) {
  std::string out;
  out.append(op).append(" ").append(path).append(": ").append(errnoText(err));
  return out;
}

ssize_t readAt(int fd, char* buf, std::size_t len, std::uint64_t offset) {
  std::size_t got = 0;
  while (got < len) {
    ssize_t n = ::pread(fd, buf + got, len - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

FileText readWholeFile(const std::string& path) {
  return readWholeFileAt(AT_FDCWD, path);
}

FileText readWholeFileAt(int dirFd, const std::string& path) {
  FileText result;
  UniqueFd fd(::openat(dirFd, path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    result.error = osErrorText("open", path, errno);
    return result;
  }
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      result.error = osErrorText("read", path, errno);
      result.data.clear();
      return result;
    }
    result.data.append(buf, static_cast<std::size_t>(n));
  }
  return result;
}

OsError writeWholeFile(const std::string& path, std::string_view data, mode_t mode,
                       bool enforceMode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (fd.get() < 0) return osErrorText("open", path, errno);
  if (enforceMode && ::fchmod(fd.get(), mode) != 0) return osErrorText("chmod", path, errno);
  while (!data.empty()) {
    const ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return osErrorText("write", path, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (fd.close() != 0) return osErrorText("close", path, errno);
  return {};
}

OsError removePath(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return {};
  const int unlinkErr = errno;
  if (::rmdir(path.c_str()) == 0) return {};
  // rmdir explains more unless the entry simply was no directory.
  const int err = errno == ENOTDIR ? unlinkErr : errno;
  return osErrorText("remove", path, err);
}

OsError makeSymlink(const std::string& target, const std::string& linkPath) {
  if (::symlink(target.c_str(), linkPath.c_str()) == 0) return {};
  std::string op = "symlink ";
  op.append(target);
  return osErrorText(op, linkPath, errno);
}

OsError makeDirectories(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? OsError{} : osErrorText("mkdir", path, ENOTDIR);
  }
  const std::string clean = cleanPath(path);
  if (const auto slash = clean.rfind('/'); slash != std::string::npos && slash > 0) {
    if (OsError err = makeDirectories(clean.substr(0, slash), mode); !err.empty()) return err;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    const int err = errno;
    // Lost a race with another creator, or a path such as "a/.": fine if a directory is there.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return osErrorText("mkdir", path, err);
  }
  return {};
}

std::string executableLinkTarget(int dirFd, const char* link) {
  char buf[4096];
  const ssize_t n = ::readlinkat(dirFd, link, buf, sizeof buf);
  if (n <= 0 || static_cast<std::size_t>(n) == sizeof buf) return {};
  constexpr std::string_view kDeleted = " (deleted)";
  std::string_view path(buf, static_cast<std::size_t>(n));
  if (path.ends_with(kDeleted)) path.remove_suffix(kDeleted.size());
  return std::string(path);
}

}  // namespace tc
