/*
 * Supplies the two halves of a request-path test: the site configurations in front and the
 * scripted upstream behind them. upstreamScript picks its behaviour mostly from the end of the
 * request path, so one tail can be used under different locations, as in /api/gzip and
 * /cached/gzip. ReqPath hands both halves to ProxyFixture through its sites and script overrides.
 * The script runs on the upstream's connection threads, so the failure count it shares with the
 * test body is an atomic behind a shared pointer.
 */
#pragma once
// The sites and the upstream behaviour shared by the request-path tests.
#include <zlib.h>

#include <atomic>
#include <memory>

#include "reqpath/proxy_fixture.hpp"

namespace tc::test {

// Compresses in a single deflate call. 16 + MAX_WBITS asks zlib for the gzip wrapper, and the
// buffer starts at deflateBound plus 32 bytes so that Z_FINISH has room to complete in one go;
// total_out then gives the real length.
inline std::string gzipText(std::string_view in) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, static_cast<uLong>(in.size())) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// extra must be empty or whole field lines, each with its own CRLF, because the blank line that
// ends the head follows it directly. A body of "bye" gets Content-Length: 3.
inline std::string fixedAnswer(int status, const std::string& extra, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
}

constexpr std::size_t kBigBody = 32u << 20;

// What the upstream does, chosen by the request path.
inline void upstreamScript(UpstreamSession& s, std::atomic<int>& sendFailures) {
  const Received& r = s.request();
  // Without the query, /gzip?x=1 still matches the /gzip tail. When there is no question mark,
  // find returns npos and substr keeps the whole target.
  std::string path = r.target.substr(0, r.target.find('?'));
  auto ends = [&](std::string_view tail) { return path.ends_with(tail); };
  if (ends("/chunked")) {
    s.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: text/plain\r\n\r\n"
           "5\r\npart1\r\n5\r\npart2\r\n0\r\n\r\n");
  } else if (ends("/gzip-cut")) {
    // Well framed, but the gzip stream inside stops half way.
    std::string z = gzipText(std::string(5000, 'z'));
    s.send(fixedAnswer(200, "Content-Encoding: gzip\r\n", z.substr(0, z.size() / 2)));
  } else if (ends("/eof-body")) {
    // Neither a length nor chunking is declared, so the end of the connection is what marks the
    // end of this body.
    s.send("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nuntil the end");
    s.close();
  } else if (ends("/gzip")) {
    const std::string text(5000, 'z');
    if (r.get("Accept-Encoding").find("gzip") != std::string::npos)
      s.send(fixedAnswer(200, "Content-Encoding: gzip\r\nContent-Type: text/plain\r\n", gzipText(text)));
    else
      s.send(fixedAnswer(200, "Content-Type: text/plain\r\n", text));
  } else if (ends("/early")) {
    // An interim answer has no body, so the final 200 can follow at once on the same connection.
    s.send("HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n");
    s.send(fixedAnswer(200, "", "after hints"));
  } else if (ends("/switch")) {
    s.send("HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n");
    s.close();
  } else if (ends("/trailers")) {
    s.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Checksum\r\n\r\n"
           "4\r\ndata\r\n0\r\nX-Checksum: abc\r\n\r\n");
  } else if (ends("/garbage")) {
    s.send("this is not http at all\r\n\r\n");
    s.close();
  } else if (ends("/die")) {
    // Promises 100000 bytes and delivers 1000 before the connection ends.
    s.send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(1000, 'd'));
    s.close();
  } else if (ends("/hang")) {
    // Not a byte is sent; the wait ends early once the peer hangs up.
    s.waitPeerClose(std::chrono::seconds(15));
    s.close();
  } else if (ends("/big")) {
    if (!s.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBigBody) + "\r\n\r\n"))
      ++sendFailures;
    const std::string block(64 * 1024, 'b');
    // 512 blocks of 64 KiB make up the 32 MiB. A failed send means the peer has gone, so it is
    // counted and the loop stops.
    for (std::size_t sent = 0; sent < kBigBody; sent += block.size())
      if (!s.send(block)) {
        ++sendFailures;
        break;
      }
    s.close();
  } else if (ends("/cookie")) {
    s.send(fixedAnswer(200,
                       "Content-Type: application/json\r\nSet-Cookie: a=b\r\n"
                       "Cache-Control: no-store\r\nX-Powered-By: Upstream\r\n",
                       "{\"n\":1}"));
  } else if (path.find("/status/") != std::string::npos) {
    // The 8 is the length of "/status/", so /api/status/503 is parsed from 503 onwards.
    int code = std::atoi(path.c_str() + path.find("/status/") + 8);
    s.send(fixedAnswer(code, "Content-Type: text/plain\r\n", "status body"));
  } else if (ends("/close-after")) {
    s.send(fixedAnswer(200, "", "bye"));  // keep-alive by its framing, then gone
    s.close();
  } else if (ends("/xfo")) {
    s.send(fixedAnswer(200, "X-Frame-Options: SAMEORIGIN\r\n", "xfo"));
  } else {
    // Echoes the full target, query included, so the answer shows what actually reached the
    // upstream.
    s.send(fixedAnswer(200, "Content-Type: text/plain\r\nX-Powered-By: Upstream\r\n",
                       "hello " + r.target));
  }
}

class ReqPath : public ProxyFixture {
 protected:
  // The X-Loc values differ from block to block, so a response carrying one shows which location
  // handled it. That holds even for the two /dup/ blocks, which share a path but say dup1 and
  // dup2.
  std::vector<std::pair<std::string, std::string>> sites() const override {
    return {
        {"app",
         "server_name app.test alias.test 2001:db8::1\n"
         "location / {\n  proxy @UP@/ignored/base?x=1\n  add_header X-Loc root\n"
         "  add_header X-Frame-Options DENY\n}\n"
         "location /api/ {\n  proxy @UP@\n  add_header X-Loc api\n}\n"
         "location /shop {\n  proxy @UP@\n  add_header X-Loc shop\n}\n"
         "location /dup/ {\n  proxy @UP@\n  add_header X-Loc dup1\n}\n"
         "location /dup/ {\n  proxy @UP@\n  add_header X-Loc dup2\n}\n"
         "location /limited/ {\n  proxy @UP@\n  rate_limit 2\n  max_body 1\n"
         "  add_header X-Loc limited\n}\n"
         "location /cached/ {\n  proxy @UP@\n  cache 60\n  add_header X-Loc cached\n}\n"
         "location /upload/ {\n  proxy @UP@\n  max_body 1\n  add_header X-Loc upload\n}\n"
         "location /nohandler/ {\n  add_header X-Loc nohandler\n}\n"
         "location /dead/ {\n  proxy @DEAD@\n  add_header X-Loc dead\n}\n"
         "location /noscheme/ {\n  proxy localhost:1\n}\n"},
        {"secure", "server_name secure.test\nredirect_http on\ndeny all\nlocation / {\n  proxy @UP@\n}\n"},
        {"deny", "server_name deny.test\ndeny all\nredirect /old /new\nlocation / {\n  proxy @UP@\n}\n"},
        {"redir",
         "server_name redir.test\nredirect /old /new\nredirect /temp https://elsewhere.test/x 302\n"
         "redirect /docs/intro new-page\nredirect /bad /x abc\n"},
        {"empty", "server_name empty.test\nlocation /only/ {\n  proxy @UP@\n}\n"},
    };
  }
  Script script() const override {
    // The lambda keeps its own copy of the pointer and does not capture this, so the counter lives
    // at least as long as the script.
    auto failures = sendFailures;
    return [failures](UpstreamSession& s) { upstreamScript(s, *failures); };
  }

  std::shared_ptr<std::atomic<int>> sendFailures = std::make_shared<std::atomic<int>>(0);
};

}  // namespace tc::test
