#pragma once
// A write that does not wait: one non-blocking send, for output that usually fits the socket's
// buffer whole. Awaiting an asynchronous write instead costs a coroutine frame and a trip
// through the event loop even when the send succeeds at once.
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>

#include <cerrno>
#include <cstddef>
#include <string_view>

#include "util/asio.hpp"

namespace tc::http {

// How many bytes the socket took: 0 when it would block; ec set when the send failed.
inline std::size_t sendNow(asio::ip::tcp::socket& s, std::string_view data, error_code& ec) {
  const ssize_t n = ::send(s.native_handle(), data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n >= 0) return static_cast<std::size_t>(n);
  if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
    ec = error_code(errno, asio::error::get_system_category());
  return 0;
}

}  // namespace tc::http
