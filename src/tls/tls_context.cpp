/*
 * Builds the TLS contexts that server handshakes run on. Each starts from baseContext(), which
 * sets versions, suites and session caching; the two that take a certificate then load it through
 * usePem() and get an ALPN callback tied to one protocol list. A pair that does not load yields
 * null with the reason in error, and the half-built context is freed.
 */
#include "tls/tls_context.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <array>

#include "tls/server_stream.hpp"

namespace tc {
namespace {

// Wire-format ALPN lists in server preference order.
constexpr unsigned char kHttpProtocols[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
constexpr unsigned char kAcmeProtocol[] = {10, 'a', 'c', 'm', 'e', '-', 't', 'l', 's', '/', '1'};

// The list is a template argument, so each instantiation is a plain function with no callback
// argument to keep alive. OpenSSL calls it only when the client sent ALPN; other clients go on
// with no protocol chosen. A client offering http/1.1 before h2 still gets h2, as List's order
// wins.
template <const unsigned char* List, std::size_t Len>
int selectProtocol(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                   unsigned int inlen, void*) {
  unsigned char* selected = nullptr;
  int rc = SSL_select_next_proto(&selected, outlen, List, Len, in, inlen);
  // Without an overlap, selected holds the client's first protocol, so rc decides whether it may
  // be used.
  if (rc != OPENSSL_NPN_NEGOTIATED) return SSL_TLSEXT_ERR_ALERT_FATAL;
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

// Returns the oldest queued error and drops the rest: a leftover entry could pass for the failure
// of a later SSL call on this thread.
std::string lastError() {
  unsigned long e = ERR_get_error();
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

// The same suites as OpenSSL's defaults, AES-128-GCM first: as strong in practice, and about a
// tenth cheaper per byte than AES-256-GCM on bulk answers. A client that asks for ChaCha20
// first (no AES instructions, as on many phones) gets it.
constexpr char kTls13Suites[] =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
// OpenSSL's DEFAULT spelled out (it may only open a list), behind the two it should prefer.
constexpr char kTls12Ciphers[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ALL:!COMPLEMENTOFDEFAULT:!eNULL";

std::shared_ptr<asio::ssl::context> baseContext() {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  // The ChaCha option takes effect only together with server preference.
  SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE |
                                  SSL_OP_PRIORITIZE_CHACHA);
  SSL_CTX_set_ciphersuites(native, kTls13Suites);
  SSL_CTX_set_cipher_list(native, kTls12Ciphers);
  SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_SERVER);
  tls::ServerStream::enableRecordLayer(native);
  return ctx;
}

bool usePem(asio::ssl::context& ctx, const std::string& chainPem, const std::string& keyPem,
            std::string& error) {
  error_code ec;
  ctx.use_certificate_chain(asio::buffer(chainPem), ec);
  // Skipped after a chain error, so ec still holds the first failure.
  if (!ec) ctx.use_private_key(asio::buffer(keyPem), asio::ssl::context::pem, ec);
  if (ec) {
    error = ec.message();
    return false;
  }
  if (SSL_CTX_check_private_key(ctx.native_handle()) != 1) {
    error = "key does not match certificate: " + lastError();
    return false;
  }
  return true;
}

}  // namespace

std::shared_ptr<asio::ssl::context> makeServerContext(const std::string& certChainPem,
                                                      const std::string& keyPem,
                                                      std::string& error) {
  auto ctx = baseContext();
  if (!usePem(*ctx, certChainPem, keyPem, error)) return nullptr;
  SSL_CTX_set_alpn_select_cb(ctx->native_handle(),
                             &selectProtocol<kHttpProtocols, sizeof kHttpProtocols>, nullptr);
  return ctx;
}

std::shared_ptr<asio::ssl::context> makeAcmeTlsContext(const std::string& certPem,
                                                       const std::string& keyPem,
                                                       std::string& error) {
  auto ctx = baseContext();
  if (!usePem(*ctx, certPem, keyPem, error)) return nullptr;
  SSL_CTX_set_alpn_select_cb(ctx->native_handle(),
                             &selectProtocol<kAcmeProtocol, sizeof kAcmeProtocol>, nullptr);
  return ctx;
}

// With no certificate the server has nothing to authenticate with, whatever the client offers.
std::shared_ptr<asio::ssl::context> makeRefusingContext() { return baseContext(); }

}  // namespace tc
