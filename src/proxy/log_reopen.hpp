#pragma once
#include <cstddef>
#include <memory>

#include "http/async.hpp"

namespace tc {

class ProxyServer;

// Lets go of every open access log. Each file is opened again at its path by the next line
// for its host, so a log moved away by rotation gets a fresh file in its place. Writers that
// hold a logger finish their line into the old file, which closes when the last of them lets
// go. Returns the number of logs let go.
std::size_t reopenAccessLogs(ProxyServer& server);

// Task of the control loop: reopenAccessLogs on every SIGUSR1. The handler is in place from
// the call on, before the task first runs, so a rotation right after start-up cannot end the
// process through the signal's default action.
awaitable<void> userSignalReopen(std::shared_ptr<ProxyServer> server);

}  // namespace tc
