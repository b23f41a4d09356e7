/*
 * Runs one server-side QUIC connection, joining ngtcp2 for transport, GnuTLS for the handshake and
 * nghttp3 for HTTP/3. After init, packets enter through onPacket; reading them makes ngtcp2 call
 * the static handlers, which pass stream data to the HTTP/3 session created when the handshake
 * completes. writePackets takes response bytes from nghttp3, has ngtcp2 pack them and sends the
 * result through the endpoint, then re-arms the one timer. An orderly end goes through closeWith,
 * linger and finish, with closing_ and finished_ turning away later work.
 */
#include "quic/connection.hpp"

#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include <array>

#include "http/connection_common.hpp"
#include "quic/endpoint.hpp"
#include "util/text.hpp"

namespace tc::quic {

namespace {

// Packets written in one go before the loop gets to other work.
constexpr int kMaxBurst = 64;
// TLS 1.3 only, without the middlebox compatibility mode QUIC forbids.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "+AES-128-CCM:%DISABLE_TLS13_COMPAT_MODE";
// Starting flow-control credit: 262,144 bytes per stream and 1,048,576 per connection, so four
// streams with full windows use up the connection's share. init lets ngtcp2 grow both fourfold.
constexpr std::uint64_t kStreamWindow = 256 * 1024;
constexpr std::uint64_t kConnectionWindow = 1024 * 1024;

// ngtcp2 gives a raw socket address, whose bytes are copied into an asio endpoint; the copy is
// capped at the size of an IPv6 address structure. The TCP endpoint is there only because
// endpointText is called with that type.
std::string remoteText(const ngtcp2_addr& addr) {
  asio::ip::udp::endpoint ep;
  std::memcpy(ep.data(), addr.addr, std::min<std::size_t>(addr.addrlen, sizeof(sockaddr_in6)));
  return http::endpointText(asio::ip::tcp::endpoint(ep.address(), ep.port()));
}

// ngtcp2 durations count nanoseconds: a 30 s timeout becomes 30,000,000,000.
std::chrono::nanoseconds nanos(std::chrono::milliseconds ms) { return ms; }

// The user pointer is the `this` that init gives to ngtcp2_conn_server_new.
Connection* self(void* user) { return static_cast<Connection*>(user); }

}  // namespace

Connection::Connection(Endpoint& endpoint) : endpoint_(endpoint), timer_(endpoint.executor()) {
  ngtcp2_connection_close_error_default(&lastError_);
}

// The session is shared and may outlive this object, to which it was given a reference, so it is
// cut loose first.
Connection::~Connection() {
  if (h3_) h3_->detach();
}

// Needs the object to be owned by a shared_ptr already, because of shared_from_this below; that
// rules out doing this in the constructor. The ids are bound after the last step that can fail, so
// a false return leaves no entry in the endpoint.
bool Connection::init(const Accepted& first, const ngtcp2_path& path) {
  const EndpointConfig& cfg = endpoint_.config();
  ngtcp2_callbacks cbs{};
  cbs.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  cbs.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cbs.encrypt = ngtcp2_crypto_encrypt_cb;
  cbs.decrypt = ngtcp2_crypto_decrypt_cb;
  cbs.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cbs.update_key = ngtcp2_crypto_update_key_cb;
  cbs.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cbs.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cbs.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cbs.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cbs.handshake_completed = &Connection::onHandshakeCompleted;
  cbs.recv_stream_data = &Connection::onStreamData;
  cbs.acked_stream_data_offset = &Connection::onAckedOffset;
  cbs.stream_close = &Connection::onStreamClose;
  cbs.stream_reset = &Connection::onStreamReset;
  cbs.stream_stop_sending = &Connection::onStopSending;
  cbs.extend_max_remote_streams_bidi = &Connection::onExtendMaxStreams;
  cbs.extend_max_stream_data = &Connection::onExtendMaxStreamData;
  cbs.get_new_connection_id = &Connection::onNewConnectionId;
  cbs.remove_connection_id = &Connection::onRemoveConnectionId;
  cbs.rand = [](std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
    randomBytes(dest, len);
  };

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  // Must be the same clock as the timestamps given to later ngtcp2 calls, since ngtcp2 compares
  // them.
  settings.initial_ts = Endpoint::now();
  // Ceilings for ngtcp2's automatic window growth: 4 MiB for the connection, 1 MiB for a stream.
  settings.max_window = 4 * kConnectionWindow;
  settings.max_stream_window = 4 * kStreamWindow;
  // The ClientHello and handshake share the read limit, as on TCP.
  if (cfg.opts.readTimeout.count() > 0)
    settings.handshake_timeout = static_cast<ngtcp2_duration>(nanos(cfg.opts.readTimeout).count());
  // ngtcp2 takes a token set here as one already validated, so it is passed on only when the
  // client came back after a Retry.
  if (first.originalDcid) settings.token = first.hd.token;

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = kStreamWindow;
  params.initial_max_stream_data_bidi_remote = kStreamWindow;
  params.initial_max_stream_data_uni = kStreamWindow;
  params.initial_max_data = kConnectionWindow;
  // Starting credit only: onStreamClose hands back one stream for each request stream that ends.
  params.initial_max_streams_bidi = cfg.limits.maxStreams;
  params.initial_max_streams_uni = 3;  // control and the two QPACK streams
  if (cfg.opts.readTimeout.count() > 0)
    params.max_idle_timeout = static_cast<ngtcp2_duration>(nanos(cfg.opts.readTimeout).count());
  params.active_connection_id_limit = 7;
  ngtcp2_cid scid = issueCid(cfg.loopIndex);
  params.stateless_reset_token_present = 1;
  // The token is computed from the id and a fixed secret, so it can be computed again from the id
  // alone once this connection's state is gone. onNewConnectionId derives its tokens the same way.
  if (ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token,
                                                   cfg.secrets->statelessReset.data(),
                                                   cfg.secrets->statelessReset.size(), &scid) != 0)
    return false;
  // The client checks these ids against what it saw. After a Retry, the id in this packet is the
  // one the Retry chose, and the client's very first id is the one saved in originalDcid. Without
  // a Retry, this packet's id is itself the original.
  if (first.originalDcid) {
    params.original_dcid = *first.originalDcid;
    params.retry_scid = first.hd.dcid;
    params.retry_scid_present = 1;
  } else {
    params.original_dcid = first.hd.dcid;
  }

  ngtcp2_conn* raw = nullptr;
  if (ngtcp2_conn_server_new(&raw, &first.hd.scid, &scid, &path, first.hd.version, &cbs,
                             &settings, &params, nullptr, this) != 0)
    return false;
  // Owned from here on, so a failure in initTls does not leak it.
  conn_.reset(raw);
  if (!initTls()) return false;
  ngtcp2_conn_set_tls_native_handle(raw, tls_.get());

  // Two ids lead here at first: the one just issued, and the one the client made up, which its
  // packets carry until it has learned ours. The second is kept in clientCids_ because ngtcp2's
  // own list, read in finish, does not include it.
  auto me = shared_from_this();
  endpoint_.bind(CidKey(scid), me);
  clientCids_.push_back(CidKey(first.hd.dcid));
  endpoint_.bind(clientCids_.back(), me);
  return true;
}

// QUIC has no EndOfEarlyData message, hence the last flag. Any false return makes init fail.
bool Connection::initTls() {
  gnutls_session_t s = nullptr;
  if (gnutls_init(&s, GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET | GNUTLS_NO_END_OF_EARLY_DATA) !=
      0)
    return false;
  tls_.reset(s);
  if (ngtcp2_crypto_gnutls_configure_server_session(s) != 0) return false;
  if (gnutls_priority_set_direct(s, kPriority, nullptr) != 0) return false;
  // ngtcp2's TLS helper expects the session pointer to be an ngtcp2_crypto_conn_ref and finds the
  // connection through it. The pointer must therefore not be replaced by a plain Connection*, and
  // onClientHello has to unwrap it. connRef_ is a member so that it lives as long as the session
  // needs it.
  connRef_.get_conn = &Connection::connOf;
  connRef_.user_data = this;
  gnutls_session_set_ptr(s, &connRef_);
  // The certificate is chosen by name once the ClientHello is in.
  gnutls_handshake_set_post_client_hello_function(s, &Connection::onClientHello);
  static constexpr char kH3[] = "h3";
  // Length 2 leaves out the terminating zero. With the mandatory flag, a client that offers
  // protocols but not h3 is refused.
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kH3)), 2};
  return gnutls_alpn_set_protocols(s, &alpn, 1, GNUTLS_ALPN_MANDATORY) == 0;
}

ngtcp2_conn* Connection::connOf(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<Connection*>(ref->user_data)->conn_.get();
}

int Connection::onClientHello(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  return static_cast<Connection*>(ref->user_data)->chooseCredentials();
}

// The name's certificate if the TCP side serves one now; otherwise the handshake fails (an
// unknown or refused name, or one that gets its first certificate over TCP).
int Connection::chooseCredentials() {
  std::array<char, 256> name{};
  // In: the room available; out: the length of the name. A name that does not fit makes the call
  // fail and is treated as unrecognized.
  std::size_t len = name.size();
  unsigned type = 0;
  if (gnutls_server_name_get(tls_.get(), name.data(), &len, &type, 0) != 0 ||
      type != GNUTLS_NAME_DNS)
    return GNUTLS_E_UNRECOGNIZED_NAME;
  const std::string host = asciiLowered(std::string_view(name.data(), std::min(len, name.size())));
  // GnuTLS keeps the pointer it is given below and makes no copy, so the credentials stay in a
  // member for the length of the session.
  credentials_ = endpoint_.credentials().find(host);
  if (!credentials_) return GNUTLS_E_UNRECOGNIZED_NAME;
  return gnutls_credentials_set(tls_.get(), GNUTLS_CRD_CERTIFICATE, credentials_.get());
}

void Connection::onPacket(const ngtcp2_path& path, std::span<const std::uint8_t> packet) {
  // Handling the packet can end in finish(), after which the endpoint may let go of its
  // references; this one keeps the object valid until the return.
  auto keep = shared_from_this();
  if (finished_) return;
  if (closing_) {
    // Every packet in the closing period gets the close again; draining sends nothing.
    if (!closePacket_.empty() && !ngtcp2_conn_is_in_draining_period(conn_.get()))
      endpoint_.send(path.remote, closePacket_);
    return;
  }
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn_.get(), &path, &pi, packet.data(), packet.size(),
                                Endpoint::now());
  if (rv != 0) {
    handleError(rv);
    return;
  }
  // Reading may have produced acknowledgements, handshake data or new window, so output follows at
  // once. It also re-arms the timer.
  writePackets();
}

// Turns an ngtcp2 error into the way the connection ends. If the peer has already closed, nothing
// may be sent and only the draining wait remains; a dropped or idle connection ends without a
// word; other errors are told to the peer in a close packet.
void Connection::handleError(int rv) {
  ngtcp2_connection_close_error err;
  ngtcp2_connection_close_error_default(&err);
  switch (rv) {
    case NGTCP2_ERR_DRAINING:
      linger(true);
      return;
    case NGTCP2_ERR_DROP_CONN:
    case NGTCP2_ERR_IDLE_CLOSE:
      finish();
      return;
    case NGTCP2_ERR_CRYPTO:
      // QUIC carries a TLS alert as 0x100 plus its number: unrecognized_name, 112, travels as
      // 0x170.
      ngtcp2_connection_close_error_set_transport_error_tls_alert(
          &err, ngtcp2_conn_get_tls_alert(conn_.get()), nullptr, 0);
      break;
    case NGTCP2_ERR_CALLBACK_FAILURE:
      // A callback can return only a general failure, so onStreamData and onStreamClose leave the
      // real cause in lastError_. Its default is a transport error with code 0; a difference in
      // either code or type means a cause was recorded. Otherwise the library's own mapping is
      // used.
      if (lastError_.error_code != 0 ||
          lastError_.type != NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT) {
        err = lastError_;
        break;
      }
      [[fallthrough]];
    default:
      ngtcp2_connection_close_error_set_transport_error_liberr(&err, rv, nullptr, 0);
  }
  closeWith(err);
}

// Asks for a write pass later on the loop. It is posted because callers such as consumed() can run
// inside an ngtcp2 callback, where writing packets is not allowed. The flag merges requests: ten
// calls before the pass runs queue one pass.
void Connection::wake() {
  if (writeQueued_ || closing_) return;
  writeQueued_ = true;
  asio::post(timer_.get_executor(), [weak = weak_from_this()] {
    if (auto c = weak.lock()) c->writePackets();
  });
}

void Connection::writePackets() {
  // Cleared before the work, so a wake() during the pass queues another one.
  writeQueued_ = false;
  if (closing_ || finished_) return;
  auto keep = shared_from_this();
  ngtcp2_conn* conn = conn_.get();
  nghttp3_conn* h3 = h3_ ? h3_->native() : nullptr;
  std::span<std::uint8_t> buf = endpoint_.sendBuffer();
  const std::size_t maxPacket =
      std::min(buf.size(), ngtcp2_conn_get_path_max_tx_udp_payload_size(conn));
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const ngtcp2_tstamp ts = Endpoint::now();
  int packets = 0;
  while (packets < kMaxBurst) {
    std::int64_t sid = -1;
    int fin = 0;
    std::array<nghttp3_vec, 16> vec{};
    nghttp3_ssize nvec = 0;
    // With the connection's send window used up, nghttp3 is not asked and sid stays -1. ngtcp2 is
    // still called, because acknowledgements and other control frames need no window.
    if (h3 && ngtcp2_conn_get_max_data_left(conn)) {
      nvec = nghttp3_conn_writev_stream(h3, &sid, &fin, vec.data(), vec.size());
      if (nvec < 0) {
        ngtcp2_connection_close_error err;
        ngtcp2_connection_close_error_set_application_error(
            &err, nghttp3_err_infer_quic_app_error_code(static_cast<int>(nvec)), nullptr, 0);
        closeWith(err);
        return;
      }
    }
    // Stays -1 when no stream data went into the packet; 0 is a real result, for instance when
    // only the end of a stream was written.
    ngtcp2_ssize written = -1;
    // Lets ngtcp2 keep a packet open when there is room left. It then returns
    // NGTCP2_ERR_WRITE_MORE, and the next round adds to the same packet, so a short header block
    // and the start of a body can share one.
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    ngtcp2_ssize n = ngtcp2_conn_writev_stream(
        conn, &ps.path, &pi, buf.data(), maxPacket, &written, flags, sid,
        reinterpret_cast<const ngtcp2_vec*>(vec.data()), static_cast<std::size_t>(nvec), ts);
    if (n < 0) {
      // This stream's own window is used up. nghttp3 must set it aside or it would offer the same
      // stream again; onExtendMaxStreamData brings it back.
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        nghttp3_conn_block_stream(h3, sid);
        continue;
      }
      // The stream's sending side is already closed, so nghttp3 is told to stop offering its data;
      // other streams go on.
      if (n == NGTCP2_ERR_STREAM_SHUT_WR) {
        nghttp3_conn_shutdown_stream_write(h3, sid);
        continue;
      }
      if (n == NGTCP2_ERR_WRITE_MORE) {
        // Not an error: the bytes were taken but the packet is unfinished. nghttp3 has to be moved
        // past them, or the next round would send them twice.
        if (nghttp3_conn_add_write_offset(h3, sid, static_cast<std::size_t>(written)) != 0) {
          handleError(NGTCP2_ERR_INTERNAL);
          return;
        }
        continue;
      }
      handleError(static_cast<int>(n));
      return;
    }
    // The same bookkeeping for data in a packet that is now complete.
    if (written >= 0 && sid >= 0 &&
        nghttp3_conn_add_write_offset(h3, sid, static_cast<std::size_t>(written)) != 0) {
      handleError(NGTCP2_ERR_INTERNAL);
      return;
    }
    // Nothing left to send, or congestion control or pacing forbids more for now; the timer or a
    // later packet resumes the work.
    if (n == 0) break;
    // The path ngtcp2 wrote for: after a migration, the client's new address.
    endpoint_.send(ps.path.remote, std::span(buf.data(), static_cast<std::size_t>(n)));
    ++packets;
  }
  // Feeds ngtcp2's pacing, which sets the earliest time for the next burst; it comes before
  // armTimer so that the expiry read there takes it into account.
  ngtcp2_conn_update_pkt_tx_time(conn, ts);
  if (packets == kMaxBurst) wake();  // more to send after other work on this loop
  armTimer();
}

// Follows ngtcp2's next deadline, where UINT64_MAX means none. The value is read as nanoseconds of
// the steady clock. Setting a new expiry cancels the earlier wait, whose handler sees the error
// and returns.
void Connection::armTimer() {
  const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_.get());
  if (expiry == UINT64_MAX) {
    timer_.cancel();
    return;
  }
  timer_.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(expiry)));
  // Held weakly, so a pending wait does not keep the connection alive.
  timer_.async_wait([weak = weak_from_this()](error_code ec) {
    if (ec) return;
    if (auto c = weak.lock()) c->onTimer();
  });
}

void Connection::onTimer() {
  auto keep = shared_from_this();
  if (closing_) {
    finish();
    return;
  }
  // Covers loss detection, delayed acknowledgements and the idle limit; the last comes back as
  // NGTCP2_ERR_IDLE_CLOSE, which handleError ends silently. What the expiry makes due is sent by
  // writePackets below.
  if (int rv = ngtcp2_conn_handle_expiry(conn_.get(), Endpoint::now()); rv != 0) {
    handleError(rv);
    return;
  }
  writePackets();
}

void Connection::closeWith(const ngtcp2_connection_close_error& err) {
  if (closing_ || finished_) return;
  ngtcp2_conn* conn = conn_.get();
  // ngtcp2 has already entered its closing state, so no second close is built; only the wait is
  // started.
  if (ngtcp2_conn_is_in_closing_period(conn) || ngtcp2_conn_is_in_draining_period(conn)) {
    linger(ngtcp2_conn_is_in_draining_period(conn));
    return;
  }
  std::span<std::uint8_t> buf = endpoint_.sendBuffer();
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, buf.data(),
                                                      std::min<std::size_t>(buf.size(), 1452),
                                                      &err, Endpoint::now());
  // No close packet could be made, so there is nothing to repeat and no reason to linger.
  if (n <= 0) {
    finish();
    return;
  }
  // Copied because the send buffer is the endpoint's and is written again by later passes;
  // onPacket repeats this copy.
  closePacket_.assign(buf.data(), buf.data() + n);
  endpoint_.send(ps.path.remote, closePacket_);
  linger(false);
}

// The closing (or draining) period: three probe timeouts, then the connection is forgotten.
void Connection::linger(bool draining) {
  // From here on the write, wake and stream methods do nothing. The connection ids stay bound
  // until finish, so late packets still reach onPacket.
  closing_ = true;
  if (draining) closePacket_.clear();
  if (h3_) h3_->detach();
  registered_.reset();
  // Replaces the wait set by armTimer. With a probe timeout of 100 ms the connection lingers for
  // 300 ms.
  timer_.expires_after(std::chrono::nanoseconds(3 * ngtcp2_conn_get_pto(conn_.get())));
  timer_.async_wait([weak = weak_from_this()](error_code ec) {
    if (ec) return;
    if (auto c = weak.lock()) c->finish();
  });
}

// Runs once, from whichever path gets here first, and gives the endpoint every id it may hold for
// this connection: the client's first one and those ngtcp2 lists as issued. handshakeDone_ is
// passed along because onHandshakeCompleted has reported to the endpoint by then if it is true.
void Connection::finish() {
  if (finished_) return;
  finished_ = true;
  closing_ = true;
  timer_.cancel();
  if (h3_) h3_->detach();
  registered_.reset();
  std::vector<CidKey> cids = clientCids_;
  if (conn_) {
    std::vector<ngtcp2_cid> scids(ngtcp2_conn_get_num_scid(conn_.get()));
    scids.resize(ngtcp2_conn_get_scid(conn_.get(), scids.data()));
    for (const auto& c : scids) cids.emplace_back(c);
  }
  endpoint_.closed(cids, handshakeDone_);
}

// ---- QuicTransport ----

void Connection::consumed(std::int64_t streamId, std::size_t n) {
  // Returns credit for n received bytes. Stream and connection are limited separately, so both
  // have to be extended; wake() then gets the new limits sent.
  if (closing_ || n == 0) return;
  ngtcp2_conn_extend_max_stream_offset(conn_.get(), streamId, n);
  ngtcp2_conn_extend_max_offset(conn_.get(), n);
  wake();
}

// Does not wake the writer, and neither does shutdownStreamWrite: the resulting frame leaves with
// the next write pass. resetStream does wake it.
void Connection::shutdownStreamRead(std::int64_t streamId, std::uint64_t code) {
  if (!closing_) ngtcp2_conn_shutdown_stream_read(conn_.get(), streamId, code);
}

void Connection::shutdownStreamWrite(std::int64_t streamId, std::uint64_t code) {
  if (!closing_) ngtcp2_conn_shutdown_stream_write(conn_.get(), streamId, code);
}

void Connection::resetStream(std::int64_t streamId, std::uint64_t code) {
  if (closing_) return;
  ngtcp2_conn_shutdown_stream(conn_.get(), streamId, code);
  wake();
}

// Has an effect only while draining; otherwise a connection without streams stays open for further
// requests.
void Connection::idle() {
  if (!draining_ || closing_) return;
  ngtcp2_connection_close_error err;
  ngtcp2_connection_close_error_set_application_error(&err, NGHTTP3_H3_NO_ERROR, nullptr, 0);
  // Leave the close for after this callback: nghttp3 is still on the stack.
  asio::post(timer_.get_executor(), [weak = weak_from_this(), err] {
    if (auto c = weak.lock()) c->closeWith(err);
  });
}

// Lets open requests end before closing. Without an HTTP/3 session the handshake has not
// completed, so there is nothing to wait for. With no stream open, no stream end would come to
// trigger the close, so idle() is called here.
void Connection::drain() {
  draining_ = true;
  if (!h3_) {
    cut();
    return;
  }
  h3_->shutdown();
  if (h3_->openStreams() == 0) idle();
}

// Closes at once, open streams or not. The reference guards against closeWith reaching finish().
void Connection::cut() {
  auto keep = shared_from_this();
  ngtcp2_connection_close_error err;
  ngtcp2_connection_close_error_set_application_error(&err, NGHTTP3_H3_NO_ERROR, nullptr, 0);
  closeWith(err);
}

// ---- ngtcp2 callbacks ----

int Connection::onHandshakeCompleted(ngtcp2_conn* conn, void* user) {
  // Creates the HTTP/3 session, which needs three outgoing one-way streams: control and the two
  // QPACK streams. If the client allows fewer, opening one fails and the connection is closed. The
  // registry entry comes last, so only a started session is listed.
  Connection* c = self(user);
  c->handshakeDone_ = true;
  c->endpoint_.handshakeFinished();
  const EndpointConfig& cfg = c->endpoint_.config();
  c->h3_ = std::make_shared<Http3Session>(*c, c->endpoint_.executor(),
                                          remoteText(ngtcp2_conn_get_path(conn)->remote),
                                          cfg.handler, cfg.opts);
  std::array<std::int64_t, 3> uni{};
  for (auto& id : uni)
    if (ngtcp2_conn_open_uni_stream(conn, &id, nullptr) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  if (!c->h3_->start(uni, cfg.limits.maxStreams)) return NGTCP2_ERR_CALLBACK_FAILURE;
  if (cfg.opts.registry) c->registered_.emplace(cfg.opts.registry->add(*c));
  return 0;
}

// Passes received bytes to nghttp3. The count it returns leaves out body bytes, whose credit must
// be returned separately once they are used; this holds back a client that sends faster than its
// body is read. A 1000-byte chunk with a 3-byte frame header and 997 body bytes credits 3 here.
int Connection::onStreamData(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                             const std::uint8_t* data, std::size_t len, void* user, void*) {
  Connection* c = self(user);
  if (!c->h3_ || c->h3_->detached()) return 0;
  nghttp3_ssize n = nghttp3_conn_read_stream(c->h3_->native(), id, data, len,
                                             (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
  if (n < 0) {
    ngtcp2_connection_close_error_set_application_error(
        &c->lastError_, nghttp3_err_infer_quic_app_error_code(static_cast<int>(n)), nullptr, 0);
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  c->consumed(id, static_cast<std::size_t>(n));
  return 0;
}

// Acknowledged bytes will not be retransmitted, so nghttp3 can release the buffers it kept for
// them.
int Connection::onAckedOffset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t len,
                              void* user, void*) {
  Connection* c = self(user);
  if (!c->h3_ || c->h3_->detached()) return 0;
  return nghttp3_conn_add_ack_offset(c->h3_->native(), id, len) == 0
             ? 0
             : NGTCP2_ERR_CALLBACK_FAILURE;
}

// The low two bits of a stream id tell its kind: 0, 4 and 8 are requests opened by the client and
// give back credit, while 2 and 3 are one-way streams and do not. The credit is returned even when
// the session is detached.
int Connection::onStreamClose(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id,
                              std::uint64_t code, void* user, void*) {
  Connection* c = self(user);
  if (!(flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) code = NGHTTP3_H3_NO_ERROR;
  // A client's request stream is done: it may open another.
  if ((id & 0x3) == 0) ngtcp2_conn_extend_max_streams_bidi(conn, 1);
  if (!c->h3_ || c->h3_->detached()) return 0;
  int rv = nghttp3_conn_close_stream(c->h3_->native(), id, code);
  // nghttp3 may not know a stream that ngtcp2 closes, so that result is no failure.
  if (rv != 0 && rv != NGHTTP3_ERR_STREAM_NOT_FOUND) {
    ngtcp2_connection_close_error_set_application_error(
        &c->lastError_, nghttp3_err_infer_quic_app_error_code(rv), nullptr, 0);
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

int Connection::onStreamReset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t,
                              void* user, void*) {
  Connection* c = self(user);
  if (c->h3_ && !c->h3_->detached()) nghttp3_conn_shutdown_stream_read(c->h3_->native(), id);
  return 0;
}

int Connection::onStopSending(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user, void*) {
  Connection* c = self(user);
  if (c->h3_ && !c->h3_->detached()) nghttp3_conn_shutdown_stream_read(c->h3_->native(), id);
  return 0;
}

// maxStreams is the running total the client may open, not the number open now; nghttp3 needs the
// same limit to accept the new ids.
int Connection::onExtendMaxStreams(ngtcp2_conn*, std::uint64_t maxStreams, void* user) {
  Connection* c = self(user);
  if (c->h3_ && !c->h3_->detached())
    nghttp3_conn_set_max_client_streams_bidi(c->h3_->native(), maxStreams);
  return 0;
}

// Undoes the block that writePackets set when the stream's window ran out.
int Connection::onExtendMaxStreamData(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user,
                                      void*) {
  Connection* c = self(user);
  if (c->h3_ && !c->h3_->detached() && nghttp3_conn_unblock_stream(c->h3_->native(), id) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  return 0;
}

int Connection::onNewConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token,
                                  std::size_t, void* user) {
  Connection* c = self(user);
  const EndpointConfig& cfg = c->endpoint_.config();
  *cid = issueCid(cfg.loopIndex);
  if (ngtcp2_crypto_generate_stateless_reset_token(token, cfg.secrets->statelessReset.data(),
                                                   cfg.secrets->statelessReset.size(), cid) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  // Bound before the client can learn the id, so its first packet with it finds this connection.
  c->endpoint_.bind(CidKey(*cid), c->shared_from_this());
  return 0;
}

// The client has retired this id, so packets carrying it no longer lead here.
int Connection::onRemoveConnectionId(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
  self(user)->endpoint_.unbind(CidKey(*cid));
  return 0;
}

}  // namespace tc::quic
