#pragma once
// One event loop's QUIC endpoint on UDP 443: its socket, the table from connection IDs to its
// connections, and the decisions on packets no connection claims (a new connection, a Retry
// under load, a stateless reset, or a hand-over to the loop that owns the ID).
#include <ngtcp2/ngtcp2.h>

#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "http/server_options.hpp"
#include "http/stream.hpp"
#include "quic/connection_id.hpp"
#include "quic/secrets.hpp"
#include "quic/tls_credentials.hpp"

namespace tc {
class CertManager;
}

namespace tc::quic {

class Connection;
class Steering;

struct QuicLimits {
  std::size_t maxConnections = 4096;  // per loop; more are refused at their first packet
  // Handshakes in progress on a loop above which a new client must first prove its address
  // with a Retry token (one round trip more, no state kept for spoofed sources).
  std::size_t retryAbove = 64;
  std::uint64_t maxStreams = 100;  // concurrent request streams per connection
};

struct EndpointConfig {
  unsigned loopIndex = 0;
  std::shared_ptr<Steering> steering;
  std::shared_ptr<const Secrets> secrets;
  http::Handler handler;
  http::ServerOptions opts;
  std::shared_ptr<CertManager> manager;
  QuicLimits limits;
};

class Endpoint : public std::enable_shared_from_this<Endpoint> {
 public:
  Endpoint(asio::ip::udp::socket socket, EndpointConfig config);
  ~Endpoint();

  // Reads datagrams until the socket closes; the coroutine keeps the endpoint alive.
  static awaitable<void> run(std::shared_ptr<Endpoint> self);
  // A datagram another loop received for one of this loop's connections.
  void deliver(std::span<const std::uint8_t> datagram, const asio::ip::udp::endpoint& remote);
  asio::any_io_executor executor() { return socket_.get_executor(); }

  // For connections.
  const EndpointConfig& config() const { return config_; }
  CredentialCache& credentials() { return credentials_; }
  std::span<std::uint8_t> sendBuffer() { return sendBuffer_; }
  void send(const ngtcp2_addr& remote, std::span<const std::uint8_t> packet);
  void bind(const CidKey& cid, const std::shared_ptr<Connection>& conn);
  void unbind(const CidKey& cid);
  void handshakeFinished() { --handshaking_; }
  // The connection is over: its IDs leave the table.
  void closed(const std::vector<CidKey>& cids, bool handshakeDone);
  // The current time on ngtcp2's clock.
  static ngtcp2_tstamp now();

 private:
  // mayForward: false for a datagram another loop handed over (it is never handed on).
  void onDatagram(std::span<const std::uint8_t> data, const asio::ip::udp::endpoint& remote,
                  bool mayForward);
  void accept(std::span<const std::uint8_t> data, const ngtcp2_path& path,
              const asio::ip::udp::endpoint& remote);
  void sendRetry(const ngtcp2_pkt_hd& hd, const asio::ip::udp::endpoint& remote);
  void refuse(const ngtcp2_pkt_hd& hd, const asio::ip::udp::endpoint& remote);
  void sendStatelessReset(std::span<const std::uint8_t> data, const std::uint8_t* dcid,
                          std::size_t dcidlen, const asio::ip::udp::endpoint& remote);
  void sendVersionNegotiation(const ngtcp2_version_cid& vc, const asio::ip::udp::endpoint& remote);
  ngtcp2_path pathTo(const asio::ip::udp::endpoint& remote);

  asio::ip::udp::socket socket_;
  EndpointConfig config_;
  asio::ip::udp::endpoint local_;
  CredentialCache credentials_;
  std::unordered_map<CidKey, std::shared_ptr<Connection>, CidHash> table_;
  std::vector<std::uint8_t> sendBuffer_;
  std::size_t connections_ = 0;
  std::size_t handshaking_ = 0;
};

}  // namespace tc::quic
