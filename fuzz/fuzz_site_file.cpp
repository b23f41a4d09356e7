// Site files as an operator (or a broken editor) might leave them: the parser reads any bytes
// from a file and must neither crash nor keep more than it was given.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "config/site_parser.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A memory file read through its /proc path: the real open-and-read path, no disk.
  int fd = ::memfd_create("site", MFD_CLOEXEC);
  if (fd < 0) return 0;
  for (std::size_t off = 0; off < size;) {
    ssize_t n = ::write(fd, data + off, size - off);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  auto result = tc::parseConfig("/proc/self/fd/" + std::to_string(fd));
  ::close(fd);
  if (!result) return 0;
  // Everything the parser kept came from the input: no field may outgrow it.
  std::size_t kept = 0;
  for (const auto& n : result.vhost->ServerNames) kept += n.size();
  for (const auto& l : result.vhost->Locations) {
    kept += l.Path.size() + l.StaticDir.size() + l.Index.size();
    for (const auto& u : l.Upstreams) kept += u.size();
  }
  if (kept > size) __builtin_trap();
  return 0;
}
