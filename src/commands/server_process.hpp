#pragma once
#include <sys/types.h>

#include <string>

namespace tc {

// What became of a signal meant for the running server.
struct ServerSignal {
  enum class Outcome { sent, notRunning, otherProgram, failed };
  Outcome outcome = Outcome::failed;
  std::string program;  // otherProgram: the name the kernel gives the process
  int err = 0;          // failed: the errno value
};

// Sends sig to pid only if that process is a tc-proxy: its executable is the one running this
// command (also after a package upgrade replaced the file), or its process name is "tc-proxy".
// The check and the signal go through one handle on the process, so a pid reused in between
// is never signalled.
ServerSignal signalServer(pid_t pid, int sig);

}  // namespace tc
