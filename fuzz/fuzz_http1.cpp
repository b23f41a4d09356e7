// The HTTP/1.1 front as a client sees it: bytes in, answer out, through the real connection
// code over a socket pair. The first input byte picks how the bytes are cut into writes; the
// handler's behaviour depends on the request path, so the fuzzer reaches streaming, length
// mismatches, trailers, informational answers, take-over and handler failures.
//
// The answer must always be a well-framed sequence of HTTP/1.1 responses (the last one may
// be cut short by a close): a framing slip here is a desynchronised client.
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "http/http1_codec.hpp"

namespace {
using namespace tc;
using tcp = asio::ip::tcp;
using local = asio::local::stream_protocol;
using asio::as_tuple;
using asio::use_awaitable;
namespace bhttp = boost::beast::http;

struct Seen {
  std::vector<std::string> methods;  // of requests the handler got, in order
  bool tookOver = false;
  std::size_t takenAt = 0;  // index of the request whose connection was taken over
};

awaitable<std::string> readBody(http::Request& r) {
  std::string body;
  char buf[512];
  while (body.size() < 64 * 1024) {
    auto res = co_await r.body->read(asio::buffer(buf));
    body.append(buf, res.bytes);
    if (res.ec) break;
  }
  co_return body;
}

awaitable<void> handle(Seen& seen, http::ResponseWriter& w, http::Request& r) {
  seen.methods.push_back(r.method);
  std::string_view p = r.path;
  if (p.starts_with("/hijack")) {
    if (auto* h = w.hijacker()) {
      error_code ec;
      auto taken = co_await h->takeOver(ec);
      if (!ec && taken.stream) {
        seen.tookOver = true;
        seen.takenAt = seen.methods.size() - 1;
        co_await taken.stream->write(asio::buffer(taken.buffered));
      }
      co_return;
    }
  }
  if (p.starts_with("/throw")) throw std::runtime_error("handler failure");
  std::string body = p.starts_with("/nobody") ? std::string() : co_await readBody(r);
  if (p.starts_with("/info")) {
    w.header().set("Link", "</a>; rel=preload");
    w.writeHeader(103);
    w.header().remove("Link");
  }
  if (p.starts_with("/len")) w.header().set("Content-Length", "5");
  if (p.starts_with("/badlen")) w.header().set("Content-Length", "x1");
  if (p.starts_with("/short")) w.header().set("Content-Length", "1000");
  if (p.starts_with("/204")) w.writeHeader(204);
  if (p.starts_with("/304")) w.writeHeader(304);
  if (p.starts_with("/stream")) {
    w.header().set("Trailer", "X-Sum");
    co_await w.write(body);
    if (auto* f = w.flusher()) co_await f->flush();
    co_await w.write(std::string(20000, 'z'));
    w.trailers().set("X-Sum", std::to_string(body.size()));
    co_return;
  }
  co_await w.write(r.method + " " + r.target + " " + r.host + " " + body);
}

// Parses the server's bytes as consecutive answers; traps on a framing error.
void checkFraming(const std::string& out, const Seen& seen) {
  std::size_t pos = 0;
  std::size_t finals = 0;
  while (pos < out.size()) {
    if (seen.tookOver && finals == seen.takenAt) return;  // raw bytes from here on
    bhttp::response_parser<bhttp::string_body> p;
    p.eager(true);
    p.body_limit(boost::none);
    // A HEAD answer carries no body whatever its fields say.
    if (finals < seen.methods.size() && seen.methods[finals] == "HEAD") p.skip(true);
    std::string_view rest(out.data() + pos, out.size() - pos);
    error_code ec;
    std::size_t used = 0;
    while (!ec && !p.is_done()) {
      std::size_t n = p.put(asio::buffer(rest.data() + used, rest.size() - used), ec);
      used += n;
      if (n == 0 && !ec) break;
    }
    if (ec == bhttp::error::need_more) return;  // the last answer was cut by the close
    if (!p.is_done()) {
      if (!ec) p.put_eof(ec);
      if (!ec || ec == bhttp::error::partial_message) return;
    }
    if (ec) {
      // FUZZ_DEBUG=1 shows the answer that broke framing when reproducing a finding.
      if (std::getenv("FUZZ_DEBUG"))
        std::fprintf(stderr, "framing error %s at %zu in:\n%s\n", ec.message().c_str(), pos,
                     out.c_str());
      __builtin_trap();
    }
    int status = p.get().result_int();
    if (status >= 200) ++finals;
    if (status == 101) return;
    pos += used;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64 * 64;  // 1, 65, 129, ... bytes per write
  std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  asio::io_context io(1);
  auto server = std::make_shared<tcp::socket>(io);
  error_code ec;
  server->assign(tcp::v4(), fds[0], ec);
  local::socket client(io, local(), fds[1]);

  Seen seen;
  http::ServerOptions opts;
  opts.maxHeaderBytes = 2048;
  http::Handler handler = [&seen](http::ResponseWriter& w, http::Request& r) {
    return handle(seen, w, r);
  };
  std::string out;
  bool closed = false;  // the server closed and the reader has all it sent
  http::startHttp1(server, "192.0.2.1:4000", false, handler, opts, nullptr);
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        for (std::size_t off = 0; off < input.size(); off += piece) {
          auto part = asio::buffer(input.data() + off, std::min(piece, input.size() - off));
          auto [wec, n] = co_await asio::async_write(client, part, as_tuple(use_awaitable));
          if (wec) break;
        }
        error_code ignored;
        client.shutdown(local::socket::shutdown_send, ignored);
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        char buf[8192];
        while (true) {
          auto [rec, n] = co_await client.async_read_some(asio::buffer(buf), as_tuple(use_awaitable));
          out.append(buf, n);
          if (rec) break;
        }
        // The reader is done only once the server closed: end the take-over echo too.
        error_code ignored;
        client.close(ignored);
        closed = true;
      },
      asio::detached);
  // Until the server has closed, then what is due at once (the connection's own clean-up). The
  // loop's deadline wheel ticks every 100 ms while armed: waiting for that tick held each input
  // for a tenth of a second.
  while (!closed && io.run_one()) {
  }
  io.poll();
  checkFraming(out, seen);
  return 0;
}
