#pragma once
#include <string>

#include "util/os_file.hpp"

namespace tc {

// An exclusive lock on a file next to the pid file, held for the life of the server. Per-loop
// listeners use SO_REUSEPORT, which would let a second server of the same user share the
// ports: a server that cannot take the lock refuses to bind. A successor started by an
// upgrade inherits the locked descriptor and so holds the lock already.
class InstanceLock {
 public:
  enum class State {
    held,        // this process holds it
    taken,       // another server holds it
    unavailable  // no lock file can be made (its directory is missing): nothing to guard with
  };

  // Locks "<pidFile>.lock", or the inherited descriptor when one is given.
  static InstanceLock acquire(const std::string& pidFile, int inheritedFd = -1);

  State state() const { return state_; }
  int fd() const { return fd_.get(); }

 private:
  InstanceLock(State state, int fd) : state_(state), fd_(fd) {}
  State state_;
  UniqueFd fd_;
};

}  // namespace tc
