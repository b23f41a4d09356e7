#pragma once
// Congestion control for connections that never leave the machine.
#include <boost/asio/ip/tcp.hpp>

#include <string>
#include <string_view>

#include "util/asio.hpp"

namespace tc {

// BBR paces every send to the bandwidth it has measured, and on a loopback connection that
// measure is only how fast the two ends kept up: a busy end lowers it and the pacing timers
// then cap the flow below what the CPU allows (a tunnel relaying a bulk flow carried half the
// bytes per CPU second under BBR that it carried under loss-based control). With nothing to
// model between two ends on one machine, a connection to a loopback peer leaves BBR for
// cubic, or reno where cubic is not available to this process. Any other algorithm is kept:
// only BBR paces by itself.
void unpaceLoopback(asio::ip::tcp::socket& socket);

// The socket's congestion control algorithm by name; empty when the kernel does not say.
std::string congestionControl(asio::ip::tcp::socket& socket);
// False when the kernel refuses `name` for this socket (unknown, or not allowed to us).
bool setCongestionControl(asio::ip::tcp::socket& socket, std::string_view name);

}  // namespace tc
