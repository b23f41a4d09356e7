#pragma once
#include <sys/types.h>

#include <chrono>
#include <string>

#include "util/asio.hpp"
#include "lifecycle/inherited_sockets.hpp"

namespace tc {

struct SuccessorResult {
  pid_t pid = -1;     // the new server, when it reported ready
  std::string error;  // why not, otherwise
};

// Starts the executable file on disk (an upgraded package's, if it was replaced) as a new
// server that inherits the listening sockets and the instance lock, and waits up to `limit`
// for it to report that it serves. A successor that fails or stays silent is stopped again.
awaitable<SuccessorResult> startSuccessor(InheritedSockets sockets,
                                          std::chrono::milliseconds limit);

}  // namespace tc
