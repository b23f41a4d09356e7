#include "util/loopback_pacing.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <cstring>

namespace tc {

std::string congestionControl(asio::ip::tcp::socket& socket) {
  std::array<char, 16> name{};  // TCP_CA_NAME_MAX
  socklen_t size = name.size();
  if (::getsockopt(socket.native_handle(), IPPROTO_TCP, TCP_CONGESTION, name.data(), &size) != 0)
    return {};
  return std::string(name.data(), ::strnlen(name.data(), size));
}

bool setCongestionControl(asio::ip::tcp::socket& socket, std::string_view name) {
  return ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_CONGESTION, name.data(),
                      static_cast<socklen_t>(name.size())) == 0;
}

void unpaceLoopback(asio::ip::tcp::socket& socket) {
  error_code ec;
  const auto peer = socket.remote_endpoint(ec);
  if (ec || !peer.address().is_loopback()) return;
  if (!congestionControl(socket).starts_with("bbr")) return;
  if (!setCongestionControl(socket, "cubic")) setCongestionControl(socket, "reno");
}

}  // namespace tc
