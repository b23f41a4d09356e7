/*
 * Passes a state string to systemd's notification call, ignoring its result.
 */
#include "lifecycle/service_notify.hpp"

#include <systemd/sd-daemon.h>

namespace tc {

void notifyService(const std::string& state) { sd_notify(0, state.c_str()); }

}  // namespace tc
