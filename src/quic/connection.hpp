#pragma once
// One QUIC connection: ngtcp2 state, its GnuTLS session and the HTTP/3 codec above it. Owned
// by its loop's endpoint; packets come in through onPacket and leave through the endpoint's
// socket on the path ngtcp2 chooses (so a migrated connection answers on its new path).
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <boost/asio/steady_timer.hpp>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "http/loop_registry.hpp"
#include "quic/connection_id.hpp"
#include "quic/http3_codec.hpp"
#include "quic/tls_credentials.hpp"

namespace tc::quic {

class Endpoint;

// What the first packet of a connection tells: its header, and the Destination Connection ID
// of the client's very first Initial when a Retry came in between.
struct Accepted {
  ngtcp2_pkt_hd hd;
  std::optional<ngtcp2_cid> originalDcid;  // set: address validated by a Retry token
};

class Connection final : public QuicTransport,
                         public http::Drainable,
                         public std::enable_shared_from_this<Connection> {
 public:
  // The endpoint owns its connections: it outlives them.
  explicit Connection(Endpoint& endpoint);
  ~Connection() override;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sets up ngtcp2 and GnuTLS for an accepted first packet; false when they cannot.
  bool init(const Accepted& first, const ngtcp2_path& path);
  void onPacket(const ngtcp2_path& path, std::span<const std::uint8_t> packet);
  bool handshakeDone() const { return handshakeDone_; }

  // QuicTransport
  void wake() override;
  void consumed(std::int64_t streamId, std::size_t n) override;
  void shutdownStreamRead(std::int64_t streamId, std::uint64_t code) override;
  void shutdownStreamWrite(std::int64_t streamId, std::uint64_t code) override;
  void resetStream(std::int64_t streamId, std::uint64_t code) override;
  void idle() override;

  // Drainable: GOAWAY, then a close once the taken requests are answered.
  void drain() override;
  void cut() override;

 private:
  struct NgtcpDeleter {
    void operator()(ngtcp2_conn* c) const { ngtcp2_conn_del(c); }
  };
  struct GnutlsDeleter {
    void operator()(gnutls_session_int* s) const { gnutls_deinit(s); }
  };

  bool initTls();
  void writePackets();
  void armTimer();
  void onTimer();
  // Sends CONNECTION_CLOSE with `err` and lingers for the closing period.
  void closeWith(const ngtcp2_connection_close_error& err);
  void linger(bool draining);
  void finish();
  void handleError(int rv);
  int chooseCredentials();

  static ngtcp2_conn* connOf(ngtcp2_crypto_conn_ref* ref);
  static int onClientHello(gnutls_session_t session);
  static int onHandshakeCompleted(ngtcp2_conn*, void*);
  static int onStreamData(ngtcp2_conn*, std::uint32_t, std::int64_t, std::uint64_t,
                          const std::uint8_t*, std::size_t, void*, void*);
  static int onAckedOffset(ngtcp2_conn*, std::int64_t, std::uint64_t, std::uint64_t, void*, void*);
  static int onStreamClose(ngtcp2_conn*, std::uint32_t, std::int64_t, std::uint64_t, void*,
                           void*);
  static int onStreamReset(ngtcp2_conn*, std::int64_t, std::uint64_t, std::uint64_t, void*,
                           void*);
  static int onStopSending(ngtcp2_conn*, std::int64_t, std::uint64_t, void*, void*);
  static int onExtendMaxStreams(ngtcp2_conn*, std::uint64_t, void*);
  static int onExtendMaxStreamData(ngtcp2_conn*, std::int64_t, std::uint64_t, void*, void*);
  static int onNewConnectionId(ngtcp2_conn*, ngtcp2_cid*, std::uint8_t*, std::size_t, void*);
  static int onRemoveConnectionId(ngtcp2_conn*, const ngtcp2_cid*, void*);

  Endpoint& endpoint_;
  std::unique_ptr<ngtcp2_conn, NgtcpDeleter> conn_;
  std::unique_ptr<gnutls_session_int, GnutlsDeleter> tls_;
  Credentials credentials_;  // what the handshake uses, kept alive past a renewal
  ngtcp2_crypto_conn_ref connRef_{};
  std::shared_ptr<Http3Session> h3_;
  ngtcp2_connection_close_error lastError_{};
  std::vector<std::uint8_t> closePacket_;  // resent while closing
  asio::steady_timer timer_;
  std::optional<http::LoopRegistry::Entry<http::Drainable>> registered_;
  std::vector<CidKey> clientCids_;  // the client-chosen IDs that also lead here
  bool handshakeDone_ = false;
  bool writeQueued_ = false;
  bool closing_ = false;  // closing or draining: only the close packet leaves
  bool finished_ = false;
  bool draining_ = false;  // a graceful stop asked for GOAWAY
};

}  // namespace tc::quic
