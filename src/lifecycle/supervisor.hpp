#pragma once
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/signal_set.hpp>

#include "util/asio.hpp"
#include "lifecycle/graceful_stop.hpp"
#include "lifecycle/inherited_sockets.hpp"

namespace tc {

// What the supervisor needs to stop the server or hand it over.
struct Supervised {
  std::vector<ServingLoop> loops;
  InheritedSockets sockets;  // the listening sockets and the lock, for a successor
  std::string pidFile;
  std::chrono::milliseconds drainTimeout;
  std::chrono::milliseconds upgradeWait;
};

// SIGTERM, SIGINT and SIGUSR2, taken from the moment this returns: one that arrives before the
// supervisor runs waits for it instead of ending the process (the default action of all three).
std::unique_ptr<asio::signal_set> lifeCycleSignals(asio::any_io_executor ex);

// Waits for the process's life-cycle signals on the control loop:
// - SIGTERM, SIGINT: stop accepting, drain, remove the pid file, and return.
// - SIGUSR2: start a new server from the executable on disk with the listening sockets; once it
//   serves, drain this one and return (the new one wrote the pid file). If it fails, this one
//   keeps serving and says why.
// The caller ends the process when it returns.
awaitable<void> supervise(std::unique_ptr<asio::signal_set> signals, Supervised s);

}  // namespace tc
