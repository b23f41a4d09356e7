#pragma once
// Which loop a datagram belongs to. Every loop reads its own SO_REUSEPORT socket; the kernel
// spreads datagrams by their addresses, so a connection's packets normally reach the loop that
// accepted it. When they do not (the client's address changed, or the set of sockets did), the
// loop that got the datagram reads the owner from the connection ID's prefix and hands the
// datagram over (a copy posted to the owner's executor). No table is shared between loops.
#include <boost/asio/ip/udp.hpp>

#include <memory>
#include <span>
#include <vector>

#include "util/asio.hpp"

namespace tc::quic {

class Endpoint;

class Steering {
 public:
  explicit Steering(std::size_t loops) : endpoints_(loops) {}

  // Filled for every loop before the loops run; read-only afterwards.
  void attach(unsigned loop, std::weak_ptr<Endpoint> endpoint) {
    if (loop < endpoints_.size()) endpoints_[loop] = std::move(endpoint);
  }
  // Hands the datagram to the owning loop; false when there is no such loop.
  bool forward(unsigned loop, std::span<const std::uint8_t> datagram,
               const asio::ip::udp::endpoint& remote) const;

 private:
  std::vector<std::weak_ptr<Endpoint>> endpoints_;
};

}  // namespace tc::quic
