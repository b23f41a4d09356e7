#include "quic/endpoint.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <ngtcp2/ngtcp2_crypto.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>

#include "quic/connection.hpp"
#include "quic/steering.hpp"

namespace tc::quic {
using udp = asio::ip::udp;

namespace {

constexpr std::size_t kMaxDatagram = 65527;
// Datagrams read per readiness before the loop turns to other work.
constexpr int kReadBatch = 64;
// A Retry token is good for this long.
constexpr std::chrono::seconds kRetryTokenLife{10};
// A stateless reset is never sent for datagrams this short, and is shorter than the one that
// triggered it, so two servers cannot reset each other in a loop.
constexpr std::size_t kMinResetTrigger = 41;

}  // namespace

Endpoint::Endpoint(udp::socket socket, EndpointConfig config)
    : socket_(std::move(socket)),
      config_(std::move(config)),
      credentials_(config_.manager),
      sendBuffer_(kMaxDatagram) {
  error_code ec;
  local_ = socket_.local_endpoint(ec);
}

Endpoint::~Endpoint() = default;

ngtcp2_tstamp Endpoint::now() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

ngtcp2_path Endpoint::pathTo(const udp::endpoint& remote) {
  ngtcp2_path path{};
  path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(local_.data());
  path.local.addrlen = static_cast<ngtcp2_socklen>(local_.size());
  path.remote.addr = const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(remote.data()));
  path.remote.addrlen = static_cast<ngtcp2_socklen>(remote.size());
  return path;
}

awaitable<void> Endpoint::run(std::shared_ptr<Endpoint> self) {
  std::vector<std::uint8_t> buf(kMaxDatagram);
  udp::socket& sock = self->socket_;
  while (sock.is_open()) {
    auto [ec] = co_await sock.async_wait(udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    for (int i = 0; i < kReadBatch; ++i) {
      udp::endpoint remote;
      socklen_t len = sizeof(sockaddr_in6);
      ssize_t n = ::recvfrom(sock.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT,
                             remote.data(), &len);
      if (n < 0) break;  // EAGAIN: wait for readiness again (errors are per datagram on UDP)
      remote.resize(len);
      self->onDatagram(std::span(buf.data(), static_cast<std::size_t>(n)), remote, true);
    }
  }
  // Connections hold no reference back: dropping them here ends them with the endpoint.
  self->table_.clear();
}

void Endpoint::deliver(std::span<const std::uint8_t> datagram, const udp::endpoint& remote) {
  onDatagram(datagram, remote, false);
}

void Endpoint::onDatagram(std::span<const std::uint8_t> data, const udp::endpoint& remote,
                          bool mayForward) {
  ngtcp2_version_cid vc{};
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data.data(), data.size(), kCidLength);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    sendVersionNegotiation(vc, remote);
    return;
  }
  if (rv != 0) return;
  ngtcp2_path path = pathTo(remote);
  if (auto it = table_.find(CidKey(vc.dcid, vc.dcidlen)); it != table_.end()) {
    it->second->onPacket(path, data);
    return;
  }
  // One of our IDs that another loop owns: the client moved and the kernel chose this socket.
  // (A client's own first ID may look like ours: the owner then treats it as new.)
  if (auto owner = cidOwner(vc.dcid, vc.dcidlen);
      mayForward && owner && *owner != config_.loopIndex) {
    if (config_.steering && config_.steering->forward(*owner, data, remote)) return;
  }
  const bool longHeader = data[0] & 0x80;
  if (!longHeader) {
    sendStatelessReset(data, vc.dcid, vc.dcidlen, remote);
    return;
  }
  accept(data, path, remote);
}

void Endpoint::accept(std::span<const std::uint8_t> data, const ngtcp2_path& path,
                      const udp::endpoint& remote) {
  Accepted first{};
  if (ngtcp2_accept(&first.hd, data.data(), data.size()) != 0) return;
  // A stopping server (or one handing over to its successor) takes no new connection: the
  // client goes back to TCP, where the listening sockets are already someone else's.
  const bool stopping = config_.opts.registry && config_.opts.registry->draining();
  if (stopping || connections_ >= config_.limits.maxConnections) {
    refuse(first.hd, remote);
    return;
  }
  if (first.hd.type == NGTCP2_PKT_INITIAL && first.hd.token.len > 0 &&
      first.hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
    ngtcp2_cid odcid{};
    const auto& key = config_.secrets->retryToken;
    if (ngtcp2_crypto_verify_retry_token(
            &odcid, first.hd.token.base, first.hd.token.len, key.data(), key.size(),
            first.hd.version, path.remote.addr, path.remote.addrlen, &first.hd.dcid,
            static_cast<ngtcp2_duration>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(kRetryTokenLife).count()),
            now()) != 0)
      return;  // forged, stale or from another address: dropped
    first.originalDcid = odcid;
  } else if (handshaking_ >= config_.limits.retryAbove) {
    sendRetry(first.hd, remote);
    return;
  } else {
    // A token of another kind (NEW_TOKEN, which this server never sends) is ignored.
    first.hd.token = ngtcp2_vec{nullptr, 0};
  }
  auto conn = std::make_shared<Connection>(*this);
  ++connections_;
  ++handshaking_;
  if (!conn->init(first, path)) {
    conn.reset();
    --connections_;
    --handshaking_;
    return;
  }
  conn->onPacket(path, data);
}

void Endpoint::sendRetry(const ngtcp2_pkt_hd& hd, const udp::endpoint& remote) {
  std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token{};
  ngtcp2_cid scid = issueCid(config_.loopIndex);
  const auto& key = config_.secrets->retryToken;
  ngtcp2_path path = pathTo(remote);
  ngtcp2_ssize tokenLen = ngtcp2_crypto_generate_retry_token(
      token.data(), key.data(), key.size(), hd.version, path.remote.addr, path.remote.addrlen,
      &scid, &hd.dcid, now());
  if (tokenLen < 0) return;
  ngtcp2_ssize n = ngtcp2_crypto_write_retry(sendBuffer_.data(), 1200, hd.version, &hd.scid, &scid,
                                             &hd.dcid, token.data(),
                                             static_cast<std::size_t>(tokenLen));
  if (n > 0) send(path.remote, std::span(sendBuffer_.data(), static_cast<std::size_t>(n)));
}

void Endpoint::refuse(const ngtcp2_pkt_hd& hd, const udp::endpoint& remote) {
  ngtcp2_ssize n = ngtcp2_crypto_write_connection_close(sendBuffer_.data(), 1200, hd.version,
                                                        &hd.scid, &hd.dcid,
                                                        NGTCP2_CONNECTION_REFUSED, nullptr, 0);
  ngtcp2_path path = pathTo(remote);
  if (n > 0) send(path.remote, std::span(sendBuffer_.data(), static_cast<std::size_t>(n)));
}

void Endpoint::sendStatelessReset(std::span<const std::uint8_t> data, const std::uint8_t* dcid,
                                  std::size_t dcidlen, const udp::endpoint& remote) {
  if (data.size() < kMinResetTrigger || dcidlen != kCidLength) return;
  ngtcp2_cid cid{};
  ngtcp2_cid_init(&cid, dcid, dcidlen);
  std::array<std::uint8_t, NGTCP2_STATELESS_RESET_TOKENLEN> token{};
  const auto& key = config_.secrets->statelessReset;
  if (ngtcp2_crypto_generate_stateless_reset_token(token.data(), key.data(), key.size(), &cid) != 0)
    return;
  // One byte shorter than the trigger, at most a full-size packet.
  const std::size_t randLen =
      std::min<std::size_t>(data.size() - 1, 1200) - NGTCP2_STATELESS_RESET_TOKENLEN;
  std::array<std::uint8_t, 1200> rand{};
  randomBytes(rand.data(), randLen);
  ngtcp2_ssize n = ngtcp2_pkt_write_stateless_reset(sendBuffer_.data(), sendBuffer_.size(),
                                                    token.data(), rand.data(), randLen);
  ngtcp2_path path = pathTo(remote);
  if (n > 0) send(path.remote, std::span(sendBuffer_.data(), static_cast<std::size_t>(n)));
}

void Endpoint::sendVersionNegotiation(const ngtcp2_version_cid& vc, const udp::endpoint& remote) {
  const std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
  std::uint8_t unused = 0;
  randomBytes(&unused, 1);
  ngtcp2_ssize n = ngtcp2_pkt_write_version_negotiation(
      sendBuffer_.data(), 1200, unused, vc.scid, vc.scidlen, vc.dcid, vc.dcidlen, versions, 1);
  ngtcp2_path path = pathTo(remote);
  if (n > 0) send(path.remote, std::span(sendBuffer_.data(), static_cast<std::size_t>(n)));
}

void Endpoint::send(const ngtcp2_addr& remote, std::span<const std::uint8_t> packet) {
  // A full socket buffer drops the packet; QUIC's loss recovery sends it again.
  ::sendto(socket_.native_handle(), packet.data(), packet.size(), MSG_DONTWAIT, remote.addr,
           remote.addrlen);
}

void Endpoint::bind(const CidKey& cid, const std::shared_ptr<Connection>& conn) {
  table_[cid] = conn;
}

void Endpoint::unbind(const CidKey& cid) { table_.erase(cid); }

void Endpoint::closed(const std::vector<CidKey>& cids, bool handshakeDone) {
  if (!handshakeDone) --handshaking_;
  --connections_;
  for (const auto& cid : cids) table_.erase(cid);
}

}  // namespace tc::quic
