#include "lifecycle/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace tc {

InstanceLock InstanceLock::acquire(const std::string& pidFile, int inheritedFd) {
  int fd = inheritedFd;
  if (fd < 0) fd = ::open((pidFile + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return {State::unavailable, -1};
  // On an inherited descriptor this succeeds: the lock belongs to the open file, which the
  // predecessor shares with us.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const State state = errno == EWOULDBLOCK ? State::taken : State::unavailable;
    ::close(fd);
    return {state, -1};
  }
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return {State::held, fd};
}

}  // namespace tc
