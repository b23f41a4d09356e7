#pragma once
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/host_table.hpp"
#include "http/async.hpp"

namespace tc {

class ProxyServer;
class UpstreamState;

// Time limit of one probe, name resolution included.
inline constexpr std::chrono::seconds kProbeTimeLimit{3};

// Starts healthCheckLoop on the server's control executor and returns at once.
void startHealthChecks(std::shared_ptr<ProxyServer> server);

// Every settings.healthInterval (first pass one interval after start): a TCP probe of every
// upstream of the current host table, "[Health] %s UNREACHABLE" per failure, and the result
// marked in the server's upstream state.
awaitable<void> healthCheckLoop(std::shared_ptr<ProxyServer> server);

// One pass over a table: every entry, every location, every upstream in order. An upstream
// is marked down or up only when the probe dialled the address requests go to (its port is
// written out); one without a port fails the probe but may well answer on its scheme's port.
awaitable<void> checkUpstreams(const HostTable& table, std::chrono::milliseconds limit,
                               UpstreamState& state);

// The host part of an upstream URL: host and port as written, brackets of an IPv6 address
// kept, no user information, no port supplied from the scheme; empty for a URL without
// authority. Nothing when the text is not a URL.
std::optional<std::string> upstreamHostPart(std::string_view upstream);

// Opens and closes at once a TCP connection to "host:port" within the limit; false on any
// failure (no port, unresolved name, refused, timed out). Never blocks the executor.
awaitable<bool> probeTCP(std::string hostPart, std::chrono::milliseconds limit);

}  // namespace tc
