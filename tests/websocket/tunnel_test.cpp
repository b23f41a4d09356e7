// The WebSocket tunnel between real sockets: the server's request handler on plain and TLS
// listeners in front, a WebSocket echo server behind, WebSocket clients outside.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/context.hpp>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "listen/listener.hpp"
#include "http/url.hpp"
#include "proxy/proxy_server.hpp"
#include "proxy/websocket.hpp"
#include "support/recording_writer.hpp"
#include "tls/cert_manager.hpp"
#include "tls/cert_store.hpp"
#include "websocket/ws_peers.hpp"

namespace {
using namespace tc;
using namespace wstest;
using tcp = asio::ip::tcp;
using std::chrono::milliseconds;

constexpr std::string_view kTestHost = "ws.test";
// Short read and write limits on the listeners, so a tunnel can outlive them in a test.
constexpr milliseconds kServerTimeout{2000};

struct SelfSigned {
  std::string certPem;
  std::string keyPem;
};

// A self-signed certificate for kTestHost.
SelfSigned makeCertificate() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 86400);
  X509_set_pubkey(x.get(), key.get());
  auto* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(kTestHost.data()),
                             static_cast<int>(kTestHost.size()), -1, 0);
  X509_set_issuer_name(x.get(), name);
  std::string san = "DNS:" + std::string(kTestHost);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san.c_str());
  X509_add_ext(x.get(), ext, -1);
  X509_EXTENSION_free(ext);
  X509_sign(x.get(), key.get(), EVP_sha256());
  auto toPem = [](auto write) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    write(bio.get());
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
  };
  return {toPem([&](BIO* b) { PEM_write_bio_X509(b, x.get()); }), toPem([&](BIO* b) {
            PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
          })};
}

// The request handler of the real server on both kinds of listener, with short time-outs and
// one site: "/" tunnels to the echo upstream, "/noport" names an upstream without a port and
// "/none" names no upstream at all.
class TunnelFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // As the server's own main does: a write to a socket the peer reset (a splice, which has
    // no MSG_NOSIGNAL) must fail, not kill the process.
    ::signal(SIGPIPE, SIG_IGN);
    certDir = std::filesystem::temp_directory_path() /
              ("ws-certs-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(certDir);
    Settings settings;
    settings.CertDir = certDir.string();
    settings.LogDir = certDir.string();
    server = std::make_shared<ProxyServer>(settings, ioc.get_executor());
    server->manager = std::make_shared<CertManager>(
        settings, ioc.get_executor(),
        [](std::string_view name) -> std::optional<std::string> {
          if (name == kTestHost) return std::nullopt;
          return "unknown host";
        },
        "");
    cert = makeCertificate();
    std::string err;
    ASSERT_TRUE(
        server->manager->store().save(std::string(kTestHost), cert.certPem, cert.keyPem, err))
        << err;
    server->swapHostTable(makeSite(upstream.url("/base-path-not-used")));

    http::ServerOptions opts;
    opts.readTimeout = kServerTimeout;
    opts.writeTimeout = kServerTimeout;
    http::Handler handler = [s = server](http::ResponseWriter& w, http::Request& req) {
      return s->ServeHTTP(w, req);
    };
    auto plain = listen::openListener(ioc.get_executor(), "127.0.0.1", 0, err);
    ASSERT_TRUE(err.empty()) << err;
    auto tls = listen::openListener(ioc.get_executor(), "127.0.0.1", 0, err);
    ASSERT_TRUE(err.empty()) << err;
    plainPort = plain.local_endpoint().port();
    tlsPort = tls.local_endpoint().port();
    asio::co_spawn(ioc, listen::servePlain(std::move(plain), handler, opts), asio::detached);
    asio::co_spawn(ioc, listen::serveTLS(std::move(tls), handler, opts, server->manager),
                   asio::detached);
    thread = std::thread([this] { ioc.run(); });
  }
  void TearDown() override {
    ioc.stop();
    if (thread.joinable()) thread.join();
    std::filesystem::remove_all(certDir);
  }

  static HostTablePtr makeSite(const std::string& upstreamUrl) {
    auto site = std::make_shared<VHost>();
    site->ServerNames = {std::string(kTestHost), "shop.test", "127.0.0.1"};
    auto location = [](std::string path, std::vector<std::string> upstreams) {
      Location l;
      l.Path = std::move(path);
      l.Upstreams = std::move(upstreams);
      l.WebSocket = true;
      l.AddHeaders["X-Location-Header"] = "kept";
      return l;
    };
    site->Locations = {location("/", {upstreamUrl}), location("/noport", {"http://backend"}),
                       location("/none", {})};
    auto table = std::make_shared<HostTable>();
    for (const auto& name : site->ServerNames) (*table)[name] = site;
    return table;
  }

  tcp::socket connectPlain() {
    tcp::socket s(clientIoc);
    s.connect({asio::ip::make_address("127.0.0.1"), plainPort});
    return s;
  }

  // A TLS connection for kTestHost offering only HTTP/1.1 through ALPN.
  std::unique_ptr<asio::ssl::stream<tcp::socket>> connectTLS() {
    clientTls.add_certificate_authority(asio::buffer(cert.certPem));
    clientTls.set_verify_mode(asio::ssl::verify_peer);
    auto s = std::make_unique<asio::ssl::stream<tcp::socket>>(clientIoc, clientTls);
    s->lowest_layer().connect({asio::ip::make_address("127.0.0.1"), tlsPort});
    SSL_set_tlsext_host_name(s->native_handle(), kTestHost.data());
    static constexpr unsigned char alpn[] = "\x08http/1.1";
    SSL_set_alpn_protos(s->native_handle(), alpn, sizeof alpn - 1);
    s->handshake(asio::ssl::stream_base::client);
    const unsigned char* chosen = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(s->native_handle(), &chosen, &len);
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(chosen), len), "http/1.1");
    return s;
  }

  EchoUpstream upstream;
  std::filesystem::path certDir;
  SelfSigned cert;
  asio::io_context ioc;
  std::shared_ptr<ProxyServer> server;
  std::thread thread;
  unsigned short plainPort = 0;
  unsigned short tlsPort = 0;
  asio::io_context clientIoc;
  asio::ssl::context clientTls{asio::ssl::context::tls_client};
};

// Bytes whose every position differs from its neighbours': a piece moved, lost or repeated
// shows.
std::string patterned(std::size_t n) {
  std::string s(n, '\0');
  std::uint32_t x = 2463534242u;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// Upgrades, then echoes a text frame, a binary frame with every byte value, one large enough
// to need a 64-bit length and several copy rounds, and a bulk one that outlasts a copy buffer
// many times over (plain tunnels move it through a kernel pipe).
template <class Stream>
void expectEcho(Stream& s) {
  WsClient<Stream> c(s);
  c.send(upgradeRequest("/chat", kTestHost));
  std::string head = c.readHead();
  ASSERT_TRUE(head.starts_with("HTTP/1.1 101 ")) << head;
  EXPECT_EQ(headerValue(head, "Sec-WebSocket-Accept"), acceptKey("dGhlIHNhbXBsZSBub25jZQ=="));
  std::string binary;
  for (int i = 0; i < 256; ++i) binary.push_back(static_cast<char>(i));
  std::string large(200 * 1024, 'L');
  for (std::size_t i = 0; i < large.size(); i += 997) large[i] = static_cast<char>(i);
  struct Case {
    int opcode;
    std::string payload;
  } cases[] = {{kText, "hello through the tunnel"},
               {kBinary, binary},
               {kBinary, large},
               {kBinary, patterned(3 * 1024 * 1024 + 7)},
               {kText, "small again after the bulk"}};
  for (const auto& cs : cases) {
    c.sendFrame(cs.opcode, cs.payload);
    auto f = c.readFrame();
    ASSERT_TRUE(f) << "no echo for opcode " << cs.opcode;
    EXPECT_EQ(f->opcode, cs.opcode);
    EXPECT_EQ(f->payload, cs.payload);
  }
  c.sendFrame(kClose, "\x03\xe8");
  auto closing = c.readFrame();
  ASSERT_TRUE(closing);
  EXPECT_EQ(closing->opcode, kClose);
  bool ended = false;
  c.readToEnd(ended);
  EXPECT_TRUE(ended) << "the tunnel stayed open after the upstream closed";
}

TEST_F(TunnelFixture, EchoesFramesOverPlainHttp) {
  auto s = connectPlain();
  expectEcho(s);
}

TEST_F(TunnelFixture, EchoesFramesOverTlsWithHttp11) {
  auto s = connectTLS();
  expectEcho(*s);
}

TEST_F(TunnelFixture, UpstreamSeesClientRequestWithForwardingFieldsReplaced) {
  auto s = connectPlain();
  WsClient<tcp::socket> c(s);
  c.send(upgradeRequest("/chat/room?id=7", "Shop.Test:8080",
                        "X-Forwarded-For: 203.0.113.9\r\nX-Real-IP: 198.51.100.1\r\n"
                        "Sec-WebSocket-Protocol: chat\r\nOrigin: http://shop.test\r\n"));
  ASSERT_TRUE(c.readHead().starts_with("HTTP/1.1 101 "));
  auto conn = upstream.waitFor(0, [](const auto& c) { return !c.head.empty(); });
  ASSERT_TRUE(conn);
  const std::string& head = conn->head;
  EXPECT_TRUE(head.starts_with("GET /chat/room?id=7 HTTP/1.1\r\nHost: Shop.Test:8080\r\n")) << head;
  EXPECT_EQ(headerValue(head, "User-Agent"), "tc-proxy/4.0.0");
  EXPECT_EQ(headerValue(head, "X-Forwarded-For"), "127.0.0.1");
  EXPECT_EQ(headerValue(head, "X-Real-Ip"), "127.0.0.1");
  EXPECT_EQ(head.find("203.0.113.9"), std::string::npos) << head;
  EXPECT_EQ(head.find("198.51.100.1"), std::string::npos) << head;
  for (const char* field : {"Upgrade", "Connection", "Sec-WebSocket-Key", "Sec-WebSocket-Version",
                            "Sec-WebSocket-Protocol", "Origin"})
    EXPECT_FALSE(headerValue(head, field).empty()) << field << " missing:\n" << head;
  EXPECT_EQ(head.find("base-path-not-used"), std::string::npos);
}

TEST_F(TunnelFixture, ClientUserAgentIsKept) {
  auto s = connectPlain();
  WsClient<tcp::socket> c(s);
  c.send(upgradeRequest("/", kTestHost, "User-Agent: probe/1\r\n"));
  ASSERT_TRUE(c.readHead().starts_with("HTTP/1.1 101 "));
  auto conn = upstream.waitFor(0, [](const auto& c) { return !c.head.empty(); });
  ASSERT_TRUE(conn);
  EXPECT_EQ(headerValue(conn->head, "User-Agent"), "probe/1");
}

TEST_F(TunnelFixture, FramesSentWithTheHandshakeAreNotLost) {
  auto s = connectPlain();
  WsClient<tcp::socket> c(s);
  c.send(upgradeRequest("/chat", kTestHost) + encodeFrame(kText, "early", true) +
         encodeFrame(kBinary, "bird", true));
  ASSERT_TRUE(c.readHead().starts_with("HTTP/1.1 101 "));
  for (std::string_view want : {"early", "bird"}) {
    auto f = c.readFrame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->payload, want);
  }
}

// A body arrives in the framing the client declared; what came after it waits until the
// upstream agrees to switch (this one never answers).
TEST_F(TunnelFixture, RequestBodyKeepsItsFraming) {
  struct Case {
    const char* fields;
    const char* body;
  } cases[] = {
      {"Content-Length: 5\r\n", "hello"},
      {"Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n0\r\n\r\n"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto s = connectPlain();
    WsClient<tcp::socket> c(s);
    const std::string after = std::string(cases[i].body) + "after-the-body";
    c.send(upgradeRequest("/raw", kTestHost, cases[i].fields) + after);
    const std::string body = cases[i].body;
    auto conn =
        upstream.waitFor(i, [&](const auto& c) { return c.received.size() >= body.size(); });
    ASSERT_TRUE(conn) << cases[i].fields;
    EXPECT_EQ(conn->received, body);
    EXPECT_NE(conn->head.find(cases[i].fields), std::string::npos) << conn->head;
  }
}

// A refusal is an ordinary answer, and the connection ends with it: what the client sends next
// never reaches the upstream as raw bytes.
TEST_F(TunnelFixture, RefusedUpgradeIsAnsweredAndEndsTheConnection) {
  auto s = connectPlain();
  WsClient<tcp::socket> c(s);
  c.send(upgradeRequest("/refuse", kTestHost) + "GET /next HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string head = c.readHead();
  EXPECT_TRUE(head.starts_with("HTTP/1.1 400 Bad Request\r\n")) << head;
  EXPECT_NE(head.find("\r\nContent-Type: text/plain\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nContent-Length: 13\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nConnection: close\r\n"), std::string::npos) << head;
  EXPECT_EQ(c.readBytes(13), "not upgraded\n");
  error_code ec;
  char byte;
  s.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
  auto conn = upstream.waitFor(0, [](const auto& c) { return c.closedByPeer; });
  ASSERT_TRUE(conn) << "the upstream connection outlived the answer";
  EXPECT_EQ(conn->received.find("/next"), std::string::npos);
}

TEST_F(TunnelFixture, TunnelOutlivesTheServerTimeOuts) {
  auto s = connectPlain();
  WsClient<tcp::socket> c(s);
  c.send(upgradeRequest("/chat", kTestHost));
  ASSERT_TRUE(c.readHead().starts_with("HTTP/1.1 101 "));
  std::this_thread::sleep_for(2 * kServerTimeout + milliseconds(500));
  c.sendFrame(kText, "still here");
  auto f = c.readFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload, "still here");
}

TEST_F(TunnelFixture, ClosingEitherSideClosesBoth) {
  {  // client side goes away without a closing handshake
    auto s = connectPlain();
    WsClient<tcp::socket> c(s);
    c.send(upgradeRequest("/chat", kTestHost));
    ASSERT_TRUE(c.readHead().starts_with("HTTP/1.1 101 "));
    s.close();
    EXPECT_TRUE(upstream.waitFor(0, [](const auto& c) { return c.closedByPeer; }));
  }
  {  // upstream drops the connection
    auto s = connectTLS();
    WsClient<asio::ssl::stream<tcp::socket>> c(*s);
    c.send(upgradeRequest("/chat", kTestHost));
    ASSERT_TRUE(c.readHead().starts_with("HTTP/1.1 101 "));
    c.sendFrame(kText, "close-now");
    bool ended = false;
    std::string rest = c.readToEnd(ended);
    EXPECT_TRUE(ended);
    EXPECT_TRUE(rest.empty());
  }
}

// A client that sends a bulk frame and leaves while its echo is still flowing back: the
// tunnel ends on both sides, and nothing it held (a half-full pipe, a buffer) reaches the
// tunnels after it.
TEST_F(TunnelFixture, TunnelCutMidFlowLeavesNothingBehind) {
  for (int i = 0; i < 3; ++i) {
    auto s = connectPlain();
    WsClient<tcp::socket> c(s);
    c.send(upgradeRequest("/chat", kTestHost));
    ASSERT_TRUE(c.readHead().starts_with("HTTP/1.1 101 "));
    c.sendFrame(kBinary, patterned(4 * 1024 * 1024));
    c.readBytes(100 * 1024);  // the echo has started
    s.set_option(asio::socket_base::linger(true, 0));  // a reset, as a vanished client
    s.close();
    EXPECT_TRUE(upstream.waitFor(i, [](const auto& c) { return c.closedByPeer; })) << i;
  }
  auto s = connectPlain();
  expectEcho(s);
  auto t = connectTLS();
  expectEcho(*t);
}

// Without an address to dial the upgrade is answered in plain text, location headers included.
TEST_F(TunnelFixture, UpstreamWithoutPortOrAddressGets502) {
  for (const char* path : {"/noport", "/none"}) {
    auto s = connectPlain();
    WsClient<tcp::socket> c(s);
    c.send(upgradeRequest(path, kTestHost));
    std::string head = c.readHead();
    EXPECT_TRUE(head.starts_with("HTTP/1.1 502 ")) << path << "\n" << head;
    EXPECT_EQ(headerValue(head, "Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(headerValue(head, "X-Location-Header"), "kept");
    EXPECT_EQ(c.readBytes(20), "Backend unavailable\n");
  }
  EXPECT_EQ(upstream.connections(), 0u);
}

// The Python websockets library as the client, when it is installed.
TEST_F(TunnelFixture, IndependentClientEchoesOverPlainAndTls) {
  const char* python = "/usr/bin/python3";
  if (std::system((std::string(python) + " -c 'import websockets' 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "python3-websockets is not installed";
  const auto script = std::filesystem::path(__FILE__).parent_path() / "ws_client.py";
  const auto ca = certDir / "ca.pem";
  std::ofstream(ca) << cert.certPem;
  for (const std::string& uri : {"ws://127.0.0.1:" + std::to_string(plainPort) + "/py",
                                 "wss://127.0.0.1:" + std::to_string(tlsPort) + "/py"}) {
    std::string cmd = std::string(python) + " " + script.string() + " " + uri + " " + ca.string() +
                      " " + std::string(kTestHost) + " 2>&1";
    std::unique_ptr<FILE, decltype(&pclose)> p(popen(cmd.c_str(), "r"), pclose);
    ASSERT_TRUE(p);
    std::string out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p.get())) out += buf;
    EXPECT_EQ(out, "OK\n") << uri;
  }
}

// The answers made before any take-over. The recording writer cannot hand its connection over,
// like an HTTP/2 stream.
TEST(TunnelFailures, AnswerInPlainText) {
  EchoUpstream up;
  asio::io_context scratch;
  tcp::acceptor closed(scratch, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string refusedPort = std::to_string(closed.local_endpoint().port());
  closed.close();
  struct Case {
    std::string upstream;
    int status;
    std::string body;
  } cases[] = {
      {up.url("/x"), 500, "Not supported\n"},  // dialled, then no take-over on this writer
      {"http://backend", 502, "Backend unavailable\n"},     // no port
      {"https://127.0.0.1", 502, "Backend unavailable\n"},  // no port, scheme not used
      {"127.0.0.1:" + std::to_string(up.port()), 502, "Backend unavailable\n"},  // no URL
      {"http://[::1", 502, "Backend unavailable\n"},                             // no URL
      {"http://127.0.0.1:" + refusedPort, 502, "Backend unavailable\n"},         // refused
  };
  for (const auto& c : cases) {
    asio::io_context ioc;
    Settings settings;
    ProxyServer server(settings, ioc.get_executor());
    Location loc;
    http::Request req;
    req.method = "GET";
    req.target = "/";
    SiteCounterShard counts;
    RequestContext ctx{server, req, nullptr, counts, loc, "h", "127.0.0.1", {}, req.path};
    test::RecordingWriter w;
    w.headers.set("Content-Length", "99");
    test::runAwaitable(ioc, proxyWebSocket(w, ctx, c.upstream));
    EXPECT_EQ(w.status, c.status) << c.upstream;
    EXPECT_EQ(w.body, c.body) << c.upstream;
    EXPECT_EQ(w.headers.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.headers.get("X-Content-Type-Options"), "nosniff");
    EXPECT_FALSE(w.headers.has("Content-Length"));
  }
  // Only the take-over failure opened an upstream connection, and it was closed again.
  EXPECT_TRUE(up.waitFor(0, [](const auto& c) { return c.closedByPeer && c.head.empty(); }));
  EXPECT_EQ(up.connections(), 1u);
}

}  // namespace
