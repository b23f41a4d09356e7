#include "tls/server_stream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "support/self_signed.hpp"

namespace tc::tls {
namespace {

using asio::as_tuple;
using asio::use_awaitable;
using asio::ip::tcp;
using ClientStream = asio::ssl::stream<tcp::socket>;

// How a session's records are carried after the handshake.
enum class Records {
  own,        // TLS 1.3, handed over to RecordLayer
  openssl,    // TLS 1.3 on a context that does not hand over
  openssl12,  // TLS 1.2, which stays with OpenSSL
};
constexpr Records kAllWays[] = {Records::own, Records::openssl, Records::openssl12};

std::string name(Records r) {
  return r == Records::own ? "own" : r == Records::openssl ? "openssl" : "openssl12";
}

// A server context with a fresh certificate, a client that trusts anything, and a connected
// pair of sockets.
struct Pair {
  asio::io_context io;
  asio::ssl::context serverCtx{asio::ssl::context::tls_server};
  asio::ssl::context clientCtx{asio::ssl::context::tls_client};
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  tcp::socket server{io};
  // Optional so that a second connection can take the first one's place (asio's move
  // assignment of an SSL stream would leak the first one's SSL object).
  std::optional<ClientStream> client{std::in_place, io, clientCtx};

  explicit Pair(Records way = Records::own) {
    auto [cert, key] = testing::selfSigned("stream.test", 0, 3600);
    serverCtx.use_certificate_chain(asio::buffer(cert));
    serverCtx.use_private_key(asio::buffer(key), asio::ssl::context::pem);
    if (way != Records::openssl) ServerStream::enableRecordLayer(serverCtx.native_handle());
    if (way == Records::openssl12)
      SSL_set_max_proto_version(client->native_handle(), TLS1_2_VERSION);
    client->next_layer().connect(acceptor.local_endpoint());
    server = acceptor.accept();
  }

  // A second connection on the same contexts (so that it may resume the first's session).
  void connectAgain() {
    client.emplace(io, clientCtx);
    client->next_layer().connect(acceptor.local_endpoint());
    server = acceptor.accept();
  }

  void run(awaitable<void> serverSide, awaitable<void> clientSide) {
    io.restart();
    asio::co_spawn(io, std::move(serverSide), asio::detached);
    asio::co_spawn(io, std::move(clientSide), asio::detached);
    io.run_for(std::chrono::seconds(20));
  }
};

std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed) % 251);
  return s;
}

// The handshake starts from bytes read before the stream existed; a small send buffer makes
// writes wait for the socket; output given as several pieces arrives in order; the buffers
// freed while idle come back for the next exchange; close_notify reads as the end. Whichever
// way the records go.
TEST(ServerStream, HandshakeFromReadBytesThenTrafficBothWaysAcrossBufferRelease) {
  for (Records way : kAllWays) {
    SCOPED_TRACE(name(way));
    Pair p(way);
    const std::string head = pattern(100, 1), middle = pattern(3000, 2), tail = pattern(1 << 20, 3);
    const std::string upload = pattern(300'000, 4);
    std::string clientGot, serverGot, endEc;
    bool handshaken = false, released = false;

    auto serverSide = [&]() -> awaitable<void> {
      int small = 4096;
      ::setsockopt(p.server.native_handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
      std::array<char, 64> first;
      auto [rec, got] =
          co_await p.server.async_read_some(asio::buffer(first), as_tuple(use_awaitable));
      if (rec) co_return;
      auto s = std::make_shared<ServerStream>(std::move(p.server), p.serverCtx);
      auto [hec, used] =
          co_await s->async_handshake(asio::buffer(first.data(), got), as_tuple(use_awaitable));
      if (hec) co_return;
      handshaken =
          s->ownRecords() == (way == Records::own) && s->alpn().empty() &&
          std::string_view(s->tlsVersion()) == (way == Records::openssl12 ? "TLSv1.2" : "TLSv1.3");
      std::array<asio::const_buffer, 3> pieces{asio::buffer(head), asio::buffer(middle),
                                               asio::buffer(tail)};
      auto [wec, wn] = co_await asio::async_write(*s, pieces, as_tuple(use_awaitable));
      if (wec) co_return;
      std::array<char, 1000> buf;
      while (serverGot.size() < upload.size()) {
        auto [ec, n] = co_await s->async_read_some(asio::buffer(buf), as_tuple(use_awaitable));
        if (ec) co_return;
        serverGot.append(buf.data(), n);
      }
      s->releaseBuffers();
      released = true;
      auto [pec, pn] = co_await s->async_read_some(asio::buffer(buf), as_tuple(use_awaitable));
      if (pec || std::string_view(buf.data(), pn) != "ping") co_return;
      co_await asio::async_write(*s, asio::buffer(std::string_view("pong")),
                                 as_tuple(use_awaitable));
      auto [eec, en] = co_await s->async_read_some(asio::buffer(buf), as_tuple(use_awaitable));
      endEc = eec == asio::error::eof ? "eof" : eec.message();
    };
    auto clientSide = [&]() -> awaitable<void> {
      auto [hec] = co_await p.client->async_handshake(asio::ssl::stream_base::client,
                                                     as_tuple(use_awaitable));
      if (hec) co_return;
      const std::size_t total = head.size() + middle.size() + tail.size();
      std::array<char, 1000> buf;
      while (clientGot.size() < total) {
        auto [ec, n] =
            co_await p.client->async_read_some(asio::buffer(buf), as_tuple(use_awaitable));
        if (ec) co_return;
        clientGot.append(buf.data(), n);
      }
      co_await asio::async_write(*p.client, asio::buffer(upload), as_tuple(use_awaitable));
      asio::steady_timer t(p.io, std::chrono::milliseconds(50));
      co_await t.async_wait(as_tuple(use_awaitable));
      co_await asio::async_write(*p.client, asio::buffer(std::string_view("ping")),
                                 as_tuple(use_awaitable));
      std::array<char, 4> pong;
      auto [pec, pn] =
          co_await asio::async_read(*p.client, asio::buffer(pong), as_tuple(use_awaitable));
      if (pec || std::string_view(pong.data(), 4) != "pong") co_return;
      co_await p.client->async_shutdown(as_tuple(use_awaitable));
    };
    p.run(serverSide(), clientSide());

    EXPECT_TRUE(handshaken);
    EXPECT_TRUE(clientGot == head + middle + tail) << "client got " << clientGot.size() << " bytes";
    EXPECT_TRUE(serverGot == upload) << "server got " << serverGot.size() << " bytes";
    EXPECT_TRUE(released);
    EXPECT_EQ(endEc, "eof");
  }
}

// What a failing peer leaves the server with: an error, never a wait.
TEST(ServerStream, BrokenPeersEndOperationsWithErrors) {
  for (Records way : kAllWays) {
    SCOPED_TRACE(name(way));
    {  // not TLS at all
      Pair p(way);
      std::string result = "pending";
      auto serverSide = [&]() -> awaitable<void> {
        auto s = std::make_shared<ServerStream>(std::move(p.server), p.serverCtx);
        auto [ec, n] = co_await s->async_handshake(asio::const_buffer(), as_tuple(use_awaitable));
        result = ec ? "failed" : "succeeded";
      };
      auto clientSide = [&]() -> awaitable<void> {
        co_await asio::async_write(
            p.client->next_layer(),
            asio::buffer(std::string_view("GET / HTTP/1.1\r\nHost: x\r\n\r\n")),
            as_tuple(use_awaitable));
      };
      p.run(serverSide(), clientSide());
      EXPECT_EQ(result, "failed");
    }
    {  // the connection ends without close_notify
      Pair p(way);
      std::string result = "pending";
      auto serverSide = [&]() -> awaitable<void> {
        auto s = std::make_shared<ServerStream>(std::move(p.server), p.serverCtx);
        auto [hec, used] =
            co_await s->async_handshake(asio::const_buffer(), as_tuple(use_awaitable));
        if (hec) co_return;
        std::array<char, 100> buf;
        auto [ec, n] = co_await s->async_read_some(asio::buffer(buf), as_tuple(use_awaitable));
        result = ec == asio::ssl::error::stream_truncated ? "truncated" : ec.message();
      };
      auto clientSide = [&]() -> awaitable<void> {
        auto [hec] = co_await p.client->async_handshake(asio::ssl::stream_base::client,
                                                       as_tuple(use_awaitable));
        if (!hec) p.client->next_layer().close();
      };
      p.run(serverSide(), clientSide());
      EXPECT_EQ(result, "truncated");
    }
  }
}

// The server's side of an echo: the handshake, then every byte read is written back.
awaitable<void> echo(Pair& p, bool& own) {
  auto s = std::make_shared<ServerStream>(std::move(p.server), p.serverCtx);
  auto [hec, used] = co_await s->async_handshake(asio::const_buffer(), as_tuple(use_awaitable));
  if (hec) co_return;
  own = s->ownRecords();
  std::array<char, 4096> buf;
  for (;;) {
    auto [ec, n] = co_await s->async_read_some(asio::buffer(buf), as_tuple(use_awaitable));
    if (ec) co_return;
    auto [wec, wn] =
        co_await asio::async_write(*s, asio::buffer(buf.data(), n), as_tuple(use_awaitable));
    if (wec) co_return;
  }
}

// A client whose first data leaves in one send with its Finished, as browsers send a request:
// the handshake must end at the Finished and leave the data for the record layer.
TEST(ServerStream, DataInTheClientsFinishedFlight) {
  Pair p;
  bool own = false;
  std::string back;
  auto clientSide = [&]() -> awaitable<void> {
    // OpenSSL on memory buffers, so that the test decides what leaves in which send.
    SSL* c = SSL_new(p.clientCtx.native_handle());
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(c, in, out);
    SSL_set_connect_state(c);
    tcp::socket& raw = p.client->next_layer();
    std::array<char, 16384> buf;
    auto pending = [&] {
      std::string bytes(static_cast<std::size_t>(BIO_ctrl_pending(out)), '\0');
      BIO_read(out, bytes.data(), static_cast<int>(bytes.size()));
      return bytes;
    };
    auto receive = [&]() -> awaitable<bool> {
      auto [ec, n] = co_await raw.async_read_some(asio::buffer(buf), as_tuple(use_awaitable));
      if (ec) co_return false;
      BIO_write(in, buf.data(), static_cast<int>(n));
      co_return true;
    };
    while (SSL_do_handshake(c) != 1) {
      if (std::string flight = pending(); !flight.empty())
        co_await asio::async_write(raw, asio::buffer(flight), as_tuple(use_awaitable));
      if (!co_await receive()) co_return;
    }
    SSL_write(c, "early words", 11);
    const std::string together = pending();  // the Finished and the data
    co_await asio::async_write(raw, asio::buffer(together), as_tuple(use_awaitable));
    while (back.size() < 11) {
      const int n = SSL_read(c, buf.data(), static_cast<int>(buf.size()));
      if (n > 0) {
        back.append(buf.data(), static_cast<std::size_t>(n));
      } else if (!co_await receive()) {
        break;
      }
    }
    SSL_shutdown(c);
    const std::string closing = pending();
    co_await asio::async_write(raw, asio::buffer(closing), as_tuple(use_awaitable));
    SSL_free(c);
  };
  p.run(echo(p, own), clientSide());
  EXPECT_TRUE(own);
  EXPECT_EQ(back, "early words");
}

// The peer updates its keys, asking for ours too, several times over: both directions keep
// decrypting, so each side moved to the new keys at the right record. With each suite, on a
// full handshake and then on one that resumes its session (a shorter flight, other tickets).
TEST(ServerStream, KeyUpdatesBothWays) {
  for (const char* suite :
       {"TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384", "TLS_CHACHA20_POLY1305_SHA256"}) {
    Pair p;
    SSL_SESSION* saved = nullptr;
    for (bool resumed : {false, true}) {
      SCOPED_TRACE(std::string(suite) + (resumed ? ", resumed" : ""));
      if (resumed) {
        p.connectAgain();
        SSL_set_session(p.client->native_handle(), saved);
        SSL_SESSION_free(saved);
      }
      SSL_set_ciphersuites(p.client->native_handle(), suite);
      int echoed = 0;
      bool own = false;
      std::string chosen;
      auto clientSide = [&]() -> awaitable<void> {
        auto [hec] = co_await p.client->async_handshake(asio::ssl::stream_base::client,
                                                       as_tuple(use_awaitable));
        if (hec) co_return;
        chosen = SSL_CIPHER_get_name(SSL_get_current_cipher(p.client->native_handle()));
        for (int i = 0; i < 4; ++i) {
          SSL_key_update(p.client->native_handle(),
                         i % 2 ? SSL_KEY_UPDATE_NOT_REQUESTED : SSL_KEY_UPDATE_REQUESTED);
          const std::string message = pattern(1000 + i, static_cast<unsigned>(i));
          co_await asio::async_write(*p.client, asio::buffer(message), as_tuple(use_awaitable));
          std::string back(message.size(), '\0');
          auto [ec, n] =
              co_await asio::async_read(*p.client, asio::buffer(back), as_tuple(use_awaitable));
          if (ec || back != message) co_return;
          ++echoed;
        }
        co_await p.client->async_shutdown(as_tuple(use_awaitable));
      };
      p.run(echo(p, own), clientSide());
      EXPECT_TRUE(own);
      EXPECT_EQ(chosen, suite);
      EXPECT_EQ(echoed, 4);
      EXPECT_EQ(SSL_session_reused(p.client->native_handle()), resumed ? 1 : 0);
      saved = SSL_get1_session(p.client->native_handle());
    }
    SSL_SESSION_free(saved);
  }
}

// Records a hostile client writes past the handshake: the read fails with OpenSSL's wording of
// the fault, and the client is told with an alert.
TEST(ServerStream, HostileRecordsFailTheReadWithAnAlert) {
  struct Case {
    const char* what;
    std::string bytes;
    const char* serverError;
  };
  const Case cases[] = {
      {"forged record", std::string("\x17\x03\x03\x00\x20", 5) + pattern(32, 9),
       "decryption failed or bad record mac"},
      {"too long for a record", std::string("\x17\x03\x03\x48\x00", 5), "packet length too long"},
      {"plaintext alert", std::string("\x15\x03\x03\x00\x02\x02\x28", 7), "unexpected message"},
      {"too short for a tag", std::string("\x17\x03\x03\x00\x05", 5) + pattern(5, 1),
       "decryption failed or bad record mac"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Pair p;
    std::string serverError = "none", clientError = "none";
    auto serverSide = [&]() -> awaitable<void> {
      auto s = std::make_shared<ServerStream>(std::move(p.server), p.serverCtx);
      auto [hec, used] = co_await s->async_handshake(asio::const_buffer(), as_tuple(use_awaitable));
      if (hec || !s->ownRecords()) co_return;
      std::array<char, 100> buf;
      auto [ec, n] = co_await s->async_read_some(asio::buffer(buf), as_tuple(use_awaitable));
      serverError = ec ? ec.message() : "read " + std::to_string(n);
      auto [again, m] = co_await s->async_read_some(asio::buffer(buf), as_tuple(use_awaitable));
      if (again != ec) serverError += "; then " + again.message();
    };
    auto clientSide = [&]() -> awaitable<void> {
      auto [hec] = co_await p.client->async_handshake(asio::ssl::stream_base::client,
                                                     as_tuple(use_awaitable));
      if (hec) co_return;
      co_await asio::async_write(p.client->next_layer(), asio::buffer(c.bytes),
                                 as_tuple(use_awaitable));
      std::array<char, 100> buf;
      auto [ec, n] = co_await p.client->async_read_some(asio::buffer(buf), as_tuple(use_awaitable));
      clientError = ec ? ec.message() : "read";
    };
    p.run(serverSide(), clientSide());
    EXPECT_NE(serverError.find(c.serverError), std::string::npos) << serverError;
    EXPECT_NE(clientError.find("alert"), std::string::npos) << clientError;
  }
}

}  // namespace
}  // namespace tc::tls
