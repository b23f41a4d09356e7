// What a hostile client sends at the edge: paths that climb out of a static directory or carry
// control bytes, refused upgrades used as a raw pipe, forwarding fields named away, dot segments
// that dodge a location's rules, a ClientHello that never ends. Real server, real sockets.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <gtest/gtest.h>

#include <thread>

#include "hardening/proxy_harness.hpp"
#include "hardening/upstream.hpp"
#include "tls/acme_x509.hpp"
#include "tls/cert_manager.hpp"
#include "tls/cert_store.hpp"

namespace {
using namespace tc::hardening;
using namespace std::chrono_literals;
namespace asio = boost::asio;

// The extra fields are pasted in as they are, so each one must bring its own CR LF. The result is
// the raw answer, status line and header included.
std::string get(unsigned short port, const std::string& host, const std::string& path,
                const std::string& fields = {}) {
  return rawExchange(port, "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n" + fields +
                               "Connection: close\r\n\r\n")
      .data;
}

// "HTTP/1.1 200" is 8 + 1 + 3 = 12 characters. An empty answer gives an empty string, so a
// comparison fails instead of throwing.
std::string status(const std::string& answer) { return answer.substr(0, 12); }

std::string body(const std::string& answer) {
  auto end = answer.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

TEST(EdgeSafety, StaticFilesNeverLeaveTheirDirectory) {
  // Declared before the proxy, so the directory is removed only after the proxy that serves from
  // it is destroyed. The secret lies beside "site", one ".." away from the served directory.
  tc::testing::TempDir files;
  files.write("site/css/a.css", "a{}");
  files.write("site/index.html", "home");
  files.write("secret.txt", "top secret");
  ProxyHarness proxy("server_name s.test\nlocation /pre {\n  static " +
                     (files.path() / "site").string() + "\n}\n");

  // Without a final "/" the prefix ends inside a segment: "/pre" leaves "../secret.txt".
  for (const char* path : {"/pre../secret.txt", "/pre%2e%2e/secret.txt", "/pre%2E%2E/secret.txt",
                           "/pre..%2fsecret.txt", "/pre..\\secret.txt"}) {
    auto a = get(proxy.port, "s.test", path);
    EXPECT_EQ(status(a), "HTTP/1.1 400") << path;
    EXPECT_EQ(body(a), "invalid URL path\n") << path;
  }
  // The prefix is matched by characters: "/precss/a.css" less "/pre" is "css/a.css", which is
  // served. The refusals above therefore come from the dots, not from the missing "/".
  auto css = get(proxy.port, "s.test", "/precss/a.css");
  EXPECT_EQ(status(css), "HTTP/1.1 200");
  EXPECT_EQ(body(css), "a{}");
}

TEST(EdgeSafety, ControlBytesInThePathAreRefusedBeforeAnyBranch) {
  tc::testing::TempDir files;
  files.write("site/upload.txt", "<script>alert(1)</script>");
  ProxyHarness proxy("server_name s.test\nlocation / {\n  static " +
                     (files.path() / "site").string() + "\n}\n");
  // If a name were cut at %00 but typed by its ".html" ending, the text file would go out as HTML;
  // hence the search for text/html below. The challenge path shows that the check also comes
  // before that branch.
  for (const char* path : {"/upload.txt%00.html", "/upload.txt%0a", "/a%1fb", "/a%7fb",
                           "/.well-known/acme-challenge/%00"}) {
    auto a = get(proxy.port, "s.test", path);
    EXPECT_EQ(status(a), "HTTP/1.1 400") << path;
    EXPECT_EQ(a.find("text/html"), std::string::npos) << path;
  }
  EXPECT_EQ(status(get(proxy.port, "s.test", "/upload.txt")), "HTTP/1.1 200");
}

// The upstream answers every request with 200: a refusal of the upgrade.
TEST(EdgeSafety, RefusedUpgradeNeverBecomesARawPipe) {
  RecordingUpstream upstream;
  ProxyHarness proxy(proxySite("ws.test", upstream.url(), "  websocket on\n"));
  const std::string handshake =
      "GET /chat HTTP/1.1\r\nHost: ws.test\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
      "X-Forwarded-Proto: https\r\nX-Forwarded-Host: evil.test\r\nForwarded: for=6.6.6.6\r\n\r\n";
  // A complete second request, sent in the same write as the handshake. If the proxy began
  // relaying bytes before the upstream agreed to the upgrade, this would reach the upstream with
  // its made-up client address intact.
  const std::string smuggled =
      "GET /admin HTTP/1.1\r\nHost: ws.test\r\nX-Real-Ip: 6.6.6.6\r\nX-Forwarded-For: 6.6.6.6\r\n\r\n";

  Answer a = rawExchange(proxy.port, handshake + smuggled, 5000ms);
  EXPECT_EQ(countAnswers(a.data), 1) << a.data;
  EXPECT_EQ(status(a.data), "HTTP/1.1 200");
  // Closing is what disposes of the bytes behind the handshake: they get no answer of their own
  // and are not passed on.
  EXPECT_NE(a.data.find("Connection: close"), std::string::npos);
  EXPECT_TRUE(a.closed);

  auto seen = upstream.requests();
  ASSERT_EQ(seen.size(), 1u);
  const std::string& raw = seen[0].raw;
  EXPECT_TRUE(raw.starts_with("GET /chat HTTP/1.1\r\n")) << raw;
  EXPECT_NE(raw.find("X-Forwarded-Proto: http\r\n"), std::string::npos) << raw;
  EXPECT_NE(raw.find("X-Forwarded-Host: ws.test\r\n"), std::string::npos) << raw;
  EXPECT_NE(raw.find("X-Real-Ip: 127.0.0.1\r\n"), std::string::npos) << raw;
  // The colon and the lower-case "for" match the client's Forwarded field but not the
  // X-Forwarded-For that the proxy may add.
  EXPECT_EQ(raw.find("Forwarded: for"), std::string::npos) << raw;
  EXPECT_EQ(raw.find("evil.test"), std::string::npos) << raw;
  // The address stands in both the handshake's Forwarded field and the second request, so this one
  // search covers both.
  EXPECT_EQ(upstream.bytes().find("6.6.6.6"), std::string::npos);

  // Without "upgrade" in Connection, or on another method, it is an ordinary request.
  for (const char* method : {"GET", "POST"}) {
    // Each method misses just one condition: GET has no Connection field, POST has one but is the
    // wrong method. Content-Length: 0 ends the first request at its blank line. Cutting the last 2
    // characters of the second removes its closing blank line, so that Connection: close can be
    // added and the exchange ends after two answers.
    std::string plain = std::string(method) +
                        " /chat HTTP/1.1\r\nHost: ws.test\r\nUpgrade: websocket\r\n"
                        "Content-Length: 0\r\n" +
                        (std::string(method) == "GET" ? "" : "Connection: upgrade\r\n") + "\r\n" +
                        smuggled.substr(0, smuggled.size() - 2) + "Connection: close\r\n\r\n";
    Answer b = rawExchange(proxy.port, plain, 3000ms);
    EXPECT_EQ(countAnswers(b.data), 2) << method << b.data;
  }
  EXPECT_EQ(upstream.bytes().find("6.6.6.6"), std::string::npos);
}

TEST(EdgeSafety, ConnectionCannotNameTheForwardingFieldsAway) {
  RecordingUpstream upstream;
  ProxyHarness proxy(proxySite("f.test", upstream.url(), "  websocket on\n"));
  // HTTP has a proxy drop the fields that Connection names before it forwards a request. The
  // forwarding fields must still arrive with the proxy's own values, so they cannot be subject to
  // that removal.
  const std::string naming =
      "Connection: X-Real-IP, X-Forwarded-For, X-Forwarded-Proto, X-Forwarded-Host\r\n";
  get(proxy.port, "f.test", "/plain", naming);
  // The same on a handshake (refused by this upstream, which is enough to see what it got).
  rawExchange(proxy.port,
              "GET /ws HTTP/1.1\r\nHost: f.test\r\nUpgrade: websocket\r\n"
              "Connection: upgrade, X-Real-IP, X-Forwarded-For, X-Forwarded-Proto, "
              "X-Forwarded-Host\r\n\r\n",
              3000ms);
  auto seen = upstream.requests();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& r : seen) {
    for (const char* field : {"X-Real-Ip: 127.0.0.1\r\n", "X-Forwarded-For: 127.0.0.1\r\n",
                              "X-Forwarded-Proto: http\r\n", "X-Forwarded-Host: f.test\r\n"})
      EXPECT_NE(r.raw.find(field), std::string::npos) << field << " missing in\n" << r.raw;
  }
}

TEST(EdgeSafety, DotSegmentsCannotDodgeALocation) {
  RecordingUpstream upstream;
  // Both "/login" and "/upload" also fall under "/", which has no limits. A path matched before
  // its dots are resolved would land there and be answered 200.
  ProxyHarness proxy("server_name d.test\nlocation / {\n  proxy " + upstream.url() +
                     "\n}\nlocation /login {\n  proxy " + upstream.url() +
                     "\n  rate_limit 1\n}\nlocation /upload {\n  proxy " + upstream.url() +
                     "\n  max_body 1\n}\n");
  // Uses up the single request that "/login" allows, so a 429 for the other spellings shows that
  // they count against the same location.
  EXPECT_EQ(status(get(proxy.port, "d.test", "/login")), "HTTP/1.1 200");
  for (const char* path : {"/x/../login", "/./login", "//login", "/x/%2e%2e/login", "/login/."}) {
    auto a = get(proxy.port, "d.test", path);
    EXPECT_EQ(status(a), "HTTP/1.1 429") << path;
  }
  // A location's body limit holds the same way.
  auto big = rawExchange(proxy.port,
                         "POST /a/../upload HTTP/1.1\r\nHost: d.test\r\nContent-Length: 2000000\r\n"
                         "Connection: close\r\n\r\n");
  // No body is sent: the declared 2000000 bytes alone exceed the 1 MB limit and bring the refusal.
  EXPECT_EQ(status(big.data), "HTTP/1.1 413");
  // Climbing above "/" is refused; what the upstream sees of the rest is the target as sent.
  EXPECT_EQ(status(get(proxy.port, "d.test", "/../login")), "HTTP/1.1 400");
  EXPECT_EQ(status(get(proxy.port, "d.test", "/a/./b//c/../d")), "HTTP/1.1 200");
  auto seen = upstream.requests();
  // Only the first "/login" and the last path got through; the requests answered 429, 413 and 400
  // never reached the upstream.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[1].raw.starts_with("GET /a/./b//c/../d HTTP/1.1\r\n")) << seen[1].raw;
}

// A TLS client under the test's control: the ClientHello leaves in two pieces with a pause.
class SplitHelloClient {
 public:
  explicit SplitHelloClient(const std::string& sni) : ctx_(SSL_CTX_new(TLS_client_method())) {
    ssl_ = SSL_new(ctx_);
    // With memory buffers in place of a socket, OpenSSL does no network traffic itself, and the
    // test decides which bytes leave and when.
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    // Hands both buffers over to ssl_, so SSL_free releases them and the destructor must not free
    // them again.
    SSL_set_bio(ssl_, in_, out_);
    SSL_set_tlsext_host_name(ssl_, sni.c_str());
    SSL_set_connect_state(ssl_);
  }
  ~SplitHelloClient() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }
  SplitHelloClient(const SplitHelloClient&) = delete;
  SplitHelloClient& operator=(const SplitHelloClient&) = delete;

  // Returns true once the handshake completes, and false on a TLS error, a closed connection or 5
  // seconds of silence. The state in ssl_ is used up by a call, so each client is good for one
  // handshake.
  bool handshake(unsigned short port, std::chrono::milliseconds pause) {
    asio::io_context io;
    tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), port});
    // Cannot finish yet, as nothing has been received; it is called to put the ClientHello into
    // out_.
    SSL_do_handshake(ssl_);
    std::string hello = pending();
    // Six bytes are the 5-byte record header and the first byte of the handshake message, so the
    // server sees a record begun but not complete.
    asio::write(s, asio::buffer(hello.substr(0, 6)));
    std::this_thread::sleep_for(pause);
    asio::write(s, asio::buffer(hello.substr(6)));
    char buf[16384];
    while (true) {
      int r = SSL_do_handshake(ssl_);
      // Sent before the result is looked at: the call that returns 1 can leave the client's last
      // message in out_, and the server needs it to finish too.
      if (std::string out = pending(); !out.empty()) asio::write(s, asio::buffer(out));
      if (r == 1) return true;
      // Wanting more input is the one result worth another round; it means in_ ran empty in the
      // middle of the handshake.
      if (SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ) return false;
      pollfd p{s.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return false;
      ssize_t n = ::recv(s.native_handle(), buf, sizeof buf, 0);
      if (n <= 0) return false;
      BIO_write(in_, buf, static_cast<int>(n));
    }
  }

 private:
  // Empties out_, looping because it may hold more than one buffer's worth. Nothing waiting gives
  // an empty string.
  std::string pending() {
    std::string out;
    char buf[16384];
    int n;
    while ((n = BIO_read(out_, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

  SSL_CTX* ctx_;
  SSL* ssl_;
  BIO* in_;
  BIO* out_;
};

TEST(EdgeSafety, HalfSentClientHelloWaitsForItsTimeOutAndAPausedOneCompletes) {
  HarnessOptions o;
  o.tls = true;
  // Longer than the 300 ms pause of the client that must succeed, and well below the 5000 ms the
  // test waits for the stalled connections to close.
  o.readTimeout = 1000ms;
  ProxyHarness proxy(proxySite("h.test", "http://127.0.0.1:1"), o);
  auto cert = tc::acme::makeValidationCert("h.test", "test");
  ASSERT_TRUE(cert);
  std::string err;
  ASSERT_TRUE(proxy.server->manager->store().save("h.test", cert->certPem, cert->keyPem, err)) << err;

  // The first 6 bytes of a record, or nothing, then silence: closed at the read time-out,
  // not left open.
  asio::io_context io;
  tcp::socket stalled(io), silent(io);
  stalled.connect({asio::ip::make_address("127.0.0.1"), proxy.tlsPort});
  silent.connect({asio::ip::make_address("127.0.0.1"), proxy.tlsPort});
  // The length is given because the fifth byte is zero and would end the string early.
  asio::write(stalled, asio::buffer(std::string("\x16\x03\x01\x02\x00\x01", 6)));

  // The bytes read while waiting are the start of the handshake, not lost.
  SplitHelloClient client("h.test");
  EXPECT_TRUE(client.handshake(proxy.tlsPort, 300ms));

  // Both must close without a single byte sent back, not even a TLS alert.
  for (auto* s : {&stalled, &silent}) {
    Answer a = readAnswer(s->native_handle(), 5000ms);
    EXPECT_TRUE(a.closed);
    EXPECT_TRUE(a.data.empty());
  }
}

}  // namespace
