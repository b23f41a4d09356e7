#pragma once
#include <string>

namespace tc {

// Tells systemd (Type=notify) how the service is doing: "READY=1", "RELOADING=1",
// "STOPPING=1", "MAINPID=<pid>". Nothing happens when the process was not started by it.
void notifyService(const std::string& state);

}  // namespace tc
