/*
 * Copies a datagram to the executor of the endpoint that owns it, or returns false when that
 * endpoint is gone.
 */
#include "quic/steering.hpp"

#include <boost/asio/post.hpp>

#include "quic/endpoint.hpp"

namespace tc::quic {

bool Steering::forward(unsigned loop, std::span<const std::uint8_t> datagram,
                       const asio::ip::udp::endpoint& remote) const {
  if (loop >= endpoints_.size()) return false;
  auto owner = endpoints_[loop].lock();
  if (!owner) return false;
  // The lambda owns the bytes because the caller's span may be reused before it runs.
  asio::post(owner->executor(),
             [owner, remote, bytes = std::vector<std::uint8_t>(datagram.begin(), datagram.end())] {
               owner->deliver(bytes, remote);
             });
  return true;
}

}  // namespace tc::quic
