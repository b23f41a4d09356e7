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
#include <string>

#include "support/self_signed.hpp"

namespace tc::tls {
namespace {

using asio::as_tuple;
using asio::use_awaitable;
using asio::ip::tcp;
using ClientStream = asio::ssl::stream<tcp::socket>;

// A server context with a fresh certificate, a client that trusts anything, and a connected
// pair of sockets.
struct Pair {
  asio::io_context io;
  asio::ssl::context serverCtx{asio::ssl::context::tls_server};
  asio::ssl::context clientCtx{asio::ssl::context::tls_client};
  tcp::socket server{io};
  ClientStream client{io, clientCtx};

  Pair() {
    auto [cert, key] = testing::selfSigned("stream.test", 0, 3600);
    serverCtx.use_certificate_chain(asio::buffer(cert));
    serverCtx.use_private_key(asio::buffer(key), asio::ssl::context::pem);
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    client.next_layer().connect(acceptor.local_endpoint());
    server = acceptor.accept();
  }

  void run(awaitable<void> serverSide, awaitable<void> clientSide) {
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
// freed while idle come back for the next exchange; close_notify reads as the end.
TEST(ServerStream, HandshakeFromReadBytesThenTrafficBothWaysAcrossBufferRelease) {
  Pair p;
  const std::string head = pattern(100, 1), middle = pattern(3000, 2), tail = pattern(1 << 20, 3);
  const std::string upload = pattern(300'000, 4);
  std::string clientGot, serverGot, endEc;
  bool handshaken = false, released = false;

  auto serverSide = [&]() -> awaitable<void> {
    int small = 4096;
    ::setsockopt(p.server.native_handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::array<char, 64> first;
    auto [rec, got] = co_await p.server.async_read_some(asio::buffer(first), as_tuple(use_awaitable));
    if (rec) co_return;
    auto s = std::make_shared<ServerStream>(std::move(p.server), p.serverCtx);
    auto [hec, used] = co_await s->async_handshake(asio::buffer(first.data(), got), as_tuple(use_awaitable));
    if (hec) co_return;
    handshaken = true;
    std::array<asio::const_buffer, 3> pieces{asio::buffer(head), asio::buffer(middle), asio::buffer(tail)};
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
    co_await asio::async_write(*s, asio::buffer(std::string_view("pong")), as_tuple(use_awaitable));
    auto [eec, en] = co_await s->async_read_some(asio::buffer(buf), as_tuple(use_awaitable));
    endEc = eec == asio::error::eof ? "eof" : eec.message();
  };
  auto clientSide = [&]() -> awaitable<void> {
    auto [hec] = co_await p.client.async_handshake(asio::ssl::stream_base::client, as_tuple(use_awaitable));
    if (hec) co_return;
    const std::size_t total = head.size() + middle.size() + tail.size();
    std::array<char, 1000> buf;
    while (clientGot.size() < total) {
      auto [ec, n] = co_await p.client.async_read_some(asio::buffer(buf), as_tuple(use_awaitable));
      if (ec) co_return;
      clientGot.append(buf.data(), n);
    }
    co_await asio::async_write(p.client, asio::buffer(upload), as_tuple(use_awaitable));
    asio::steady_timer t(p.io, std::chrono::milliseconds(50));
    co_await t.async_wait(as_tuple(use_awaitable));
    co_await asio::async_write(p.client, asio::buffer(std::string_view("ping")), as_tuple(use_awaitable));
    std::array<char, 4> pong;
    auto [pec, pn] = co_await asio::async_read(p.client, asio::buffer(pong), as_tuple(use_awaitable));
    if (pec || std::string_view(pong.data(), 4) != "pong") co_return;
    co_await p.client.async_shutdown(as_tuple(use_awaitable));
  };
  p.run(serverSide(), clientSide());

  EXPECT_TRUE(handshaken);
  EXPECT_TRUE(clientGot == head + middle + tail) << "client got " << clientGot.size() << " bytes";
  EXPECT_TRUE(serverGot == upload) << "server got " << serverGot.size() << " bytes";
  EXPECT_TRUE(released);
  EXPECT_EQ(endEc, "eof");
}

// What a failing peer leaves the server with: an error, never a wait.
TEST(ServerStream, BrokenPeersEndOperationsWithErrors) {
  {  // not TLS at all
    Pair p;
    std::string result = "pending";
    auto serverSide = [&]() -> awaitable<void> {
      auto s = std::make_shared<ServerStream>(std::move(p.server), p.serverCtx);
      auto [ec, n] = co_await s->async_handshake(asio::const_buffer(), as_tuple(use_awaitable));
      result = ec ? "failed" : "succeeded";
    };
    auto clientSide = [&]() -> awaitable<void> {
      co_await asio::async_write(p.client.next_layer(),
                                 asio::buffer(std::string_view("GET / HTTP/1.1\r\nHost: x\r\n\r\n")),
                                 as_tuple(use_awaitable));
    };
    p.run(serverSide(), clientSide());
    EXPECT_EQ(result, "failed");
  }
  {  // the connection ends without close_notify
    Pair p;
    std::string result = "pending";
    auto serverSide = [&]() -> awaitable<void> {
      auto s = std::make_shared<ServerStream>(std::move(p.server), p.serverCtx);
      auto [hec, used] = co_await s->async_handshake(asio::const_buffer(), as_tuple(use_awaitable));
      if (hec) co_return;
      std::array<char, 100> buf;
      auto [ec, n] = co_await s->async_read_some(asio::buffer(buf), as_tuple(use_awaitable));
      result = ec == asio::ssl::error::stream_truncated ? "truncated" : ec.message();
    };
    auto clientSide = [&]() -> awaitable<void> {
      auto [hec] = co_await p.client.async_handshake(asio::ssl::stream_base::client, as_tuple(use_awaitable));
      if (!hec) p.client.next_layer().close();
    };
    p.run(serverSide(), clientSide());
    EXPECT_EQ(result, "truncated");
  }
}

}  // namespace
}  // namespace tc::tls
