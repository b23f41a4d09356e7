#include "util/loopback_pacing.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <cstring>
#include <string_view>

namespace tc {

void unpaceLoopback(asio::ip::tcp::socket& socket) {
  error_code ec;
  const auto peer = socket.remote_endpoint(ec);
  if (ec || !peer.address().is_loopback()) return;
  const int fd = socket.native_handle();
  std::array<char, 16> name{};  // TCP_CA_NAME_MAX
  socklen_t size = name.size();
  if (::getsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, name.data(), &size) != 0) return;
  if (!std::string_view(name.data(), ::strnlen(name.data(), size)).starts_with("bbr")) return;
  for (std::string_view choice : {"cubic", "reno"}) {
    if (::setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, choice.data(),
                     static_cast<socklen_t>(choice.size())) == 0)
      return;
  }
}

}  // namespace tc
