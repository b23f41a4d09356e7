#include "commands/server_process.hpp"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string_view>

#include "util/os_file.hpp"

namespace tc {
namespace {

constexpr std::string_view kProgramName = "tc-proxy";

// pidfd_send_signal takes a /proc/<pid> directory as the process handle; kernels before 5.1
// lack it and get a plain kill.
int sendThrough(int procDir, pid_t pid, int sig) {
  if (::syscall(SYS_pidfd_send_signal, procDir, sig, nullptr, 0) == 0) return 0;
  if (errno != ENOSYS) return errno;
  return ::kill(pid, sig) == 0 ? 0 : errno;
}

}  // namespace

ServerSignal signalServer(pid_t pid, int sig) {
  using Outcome = ServerSignal::Outcome;
  const std::string dir = "/proc/" + std::to_string(pid);
  const UniqueFd proc(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (proc.get() < 0) return {errno == ENOENT ? Outcome::notRunning : Outcome::failed, {}, errno};

  // The name is readable for every process; the executable link only for one's own (or as
  // root), so either one identifying the server is enough.
  FileText comm = readWholeFileAt(proc.get(), "comm");
  if (!comm.error.empty()) return {Outcome::notRunning, {}, 0};  // ended since the open
  if (comm.data.ends_with('\n')) comm.data.pop_back();
  const std::string exe = executableLinkTarget(proc.get(), "exe");
  const bool isServer = comm.data == kProgramName ||
                        (!exe.empty() && exe == executableLinkTarget(AT_FDCWD, "/proc/self/exe"));
  if (!isServer) return {Outcome::otherProgram, std::move(comm.data), 0};

  if (const int err = sendThrough(proc.get(), pid, sig); err != 0) {
    return {err == ESRCH ? Outcome::notRunning : Outcome::failed, {}, err};
  }
  return {Outcome::sent, {}, 0};
}

}  // namespace tc
