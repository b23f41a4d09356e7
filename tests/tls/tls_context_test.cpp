#include "tls/tls_context.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "support/self_signed.hpp"

namespace tc {
namespace {

using SslPtr = std::unique_ptr<SSL, decltype(&SSL_free)>;

// Runs a handshake between a client with the given offer and a server on ctx, over memory
// BIOs; the cipher the server chose, or "failed".
std::string negotiated(SSL_CTX* serverCtx, int maxVersion, const char* tls13Suites,
                       const char* tls12Ciphers) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> clientCtx(SSL_CTX_new(TLS_client_method()),
                                                              &SSL_CTX_free);
  SSL_CTX_set_max_proto_version(clientCtx.get(), maxVersion);
  if (tls13Suites) SSL_CTX_set_ciphersuites(clientCtx.get(), tls13Suites);
  if (tls12Ciphers) SSL_CTX_set_cipher_list(clientCtx.get(), tls12Ciphers);
  SslPtr client(SSL_new(clientCtx.get()), &SSL_free);
  SslPtr server(SSL_new(serverCtx), &SSL_free);
  BIO *toServer = nullptr, *toClient = nullptr;
  BIO_new_bio_pair(&toServer, 0, &toClient, 0);
  SSL_set_bio(client.get(), toServer, toServer);
  SSL_set_bio(server.get(), toClient, toClient);
  SSL_set_connect_state(client.get());
  SSL_set_accept_state(server.get());
  for (int i = 0; i < 10; ++i) {
    const int c = SSL_do_handshake(client.get());
    const int s = SSL_do_handshake(server.get());
    if (c == 1 && s == 1) return SSL_get_cipher_name(server.get());
  }
  return "failed";
}

// AES-128-GCM is preferred over the client's order, in TLS 1.3 and 1.2 alike, except that a
// client putting ChaCha20 first gets it; every suite a default client offers still works.
TEST(TlsContext, CipherPreference) {
  auto [cert, key] = testing::selfSigned("ciphers.test", 0, 3600);
  std::string error;
  auto ctx = makeServerContext(cert, key, error);
  ASSERT_TRUE(ctx) << error;
  SSL_CTX* s = ctx->native_handle();
  struct Case {
    int maxVersion;
    const char* suites;
    const char* ciphers;
    const char* expected;
  } cases[] = {
      {TLS1_3_VERSION, nullptr, nullptr, "TLS_AES_128_GCM_SHA256"},
      {TLS1_3_VERSION, "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256", nullptr,
       "TLS_CHACHA20_POLY1305_SHA256"},
      {TLS1_3_VERSION, "TLS_AES_256_GCM_SHA384", nullptr, "TLS_AES_256_GCM_SHA384"},
      {TLS1_2_VERSION, nullptr, nullptr, "ECDHE-ECDSA-AES128-GCM-SHA256"},
      {TLS1_2_VERSION, nullptr, "ECDHE-ECDSA-AES256-GCM-SHA384", "ECDHE-ECDSA-AES256-GCM-SHA384"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(negotiated(s, c.maxVersion, c.suites, c.ciphers), c.expected)
        << "client offer: " << (c.suites ? c.suites : c.ciphers ? c.ciphers : "default");
  }
}

}  // namespace
}  // namespace tc
