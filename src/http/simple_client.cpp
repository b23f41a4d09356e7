/*
 * Performs a single HTTP/1.1 request on a new TCP or TLS connection and returns the status, fields
 * and body. fetch is the outer guard that turns exceptions into an error code; doFetch parses the
 * URL, dials, arms a deadline that closes the socket, and sets up TLS when the scheme asks for it.
 * Both kinds of stream then go through the same exchange template. A failure is reported in ec,
 * along with an empty response whose status is 0.
 */
#include "http/simple_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <optional>

#include "http/dial.hpp"
#include "util/deadline.hpp"
#include "util/version.hpp"

namespace tc::http {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// Completions yield a tuple with the error code first instead of throwing.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
// Answers we fetch are ACME objects, certificate chains and dashboard replies: small.
constexpr std::uint64_t kMaxBody = 8 * 1024 * 1024;
// A longer head makes the read fail, as does a body over kMaxBody.
constexpr std::uint32_t kMaxHeader = 64 * 1024;

struct Target {
  bool tls = false;
  std::string host;        // for DNS, SNI and the certificate check (IPv6 without brackets)
  bool hostIsIp = false;
  std::string port;
  std::string hostHeader;  // authority as written in the URL
  std::string target;      // origin-form: path and query
};

std::optional<Target> parseUrl(std::string_view url) {
  auto r = boost::urls::parse_absolute_uri(url);
  if (!r || !r->has_authority() || r->host_address().empty()) return std::nullopt;
  Target t;
  if (r->scheme_id() == boost::urls::scheme::https) {
    t.tls = true;
  } else if (r->scheme_id() != boost::urls::scheme::http) {
    return std::nullopt;
  }
  t.host = r->host_address();
  t.hostIsIp = r->host_type() == boost::urls::host_type::ipv4 ||
               r->host_type() == boost::urls::host_type::ipv6;
  t.port = r->has_port() && !r->port().empty() ? std::string(r->port()) : (t.tls ? "443" : "80");
  t.hostHeader = r->encoded_host_and_port();
  t.target = r->encoded_path().empty() ? "/" : std::string(r->encoded_path());
  // A "?" with nothing after it is kept, since it is part of the target.
  if (r->has_query()) {
    t.target += '?';
    t.target += r->encoded_query();
  }
  return t;
}

bhttp::request<bhttp::string_body> buildRequest(const SimpleRequest& req, const Target& t,
                                                bhttp::verb verb) {
  bhttp::request<bhttp::string_body> r{verb, t.target, 11};
  r.set(bhttp::field::host, t.hostHeader);
  r.set(bhttp::field::user_agent, "tc-proxy/" + std::string(Version));
  r.set(bhttp::field::connection, "close");
  // set() replaces, so the caller's fields override the three above, and of a name given twice the
  // last value stays.
  for (const auto& [name, value] : req.headers) r.set(name, value);
  // POST and PUT go through here even with an empty body, so that they carry "Content-Length: 0";
  // some servers refuse them without a length.
  if (!req.body.empty() || verb == bhttp::verb::post || verb == bhttp::verb::put) {
    r.body() = req.body;
    r.prepare_payload();
  }
  return r;
}

SimpleResponse toResponse(bhttp::response<bhttp::string_body>&& m) {
  SimpleResponse out;
  out.status = static_cast<int>(m.result_int());
  // add() keeps repeated fields, such as several Set-Cookie lines, as separate entries.
  for (const auto& f : m) out.headers.add(f.name_string(), f.value());
  out.body = std::move(m.body());
  return out;
}

// Writes the request and reads the whole answer on a connected stream.
template <class Stream>
awaitable<SimpleResponse> exchange(Stream& stream, bhttp::request<bhttp::string_body>& r,
                                   bool head, error_code& ec) {
  auto [wec, wn] = co_await bhttp::async_write(stream, r, kNoThrow);
  if (wec) {
    ec = wec;
    co_return SimpleResponse{};
  }
  beast::flat_buffer buf;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(kMaxBody);
  parser.header_limit(kMaxHeader);
  // A HEAD answer may declare a length but carries no body; without this the parser would wait for
  // bytes that never come.
  if (head) parser.skip(true);
  auto [rec, rn] = co_await bhttp::async_read(stream, buf, parser, kNoThrow);
  if (rec) {
    ec = rec;
    co_return SimpleResponse{};
  }
  co_return toResponse(parser.release());
}

awaitable<SimpleResponse> doFetch(const SimpleRequest& req, error_code& ec) {
  auto target = parseUrl(req.url);
  if (!target) {
    ec = asio::error::invalid_argument;
    co_return SimpleResponse{};
  }
  const auto verb = bhttp::string_to_verb(req.method);
  if (verb == bhttp::verb::unknown) {
    ec = asio::error::invalid_argument;
    co_return SimpleResponse{};
  }
  auto ex = co_await asio::this_coro::executor;
  // Taken before dialling, so the dial counts too: with a 30 s time-out and a dial of 2 s, 28 s
  // remain for the rest.
  const auto deadline = Deadline::Clock::now() + req.timeout;
  tcp::socket sock = co_await dialWithin(target->host, target->port, req.timeout, ec);
  if (ec) co_return SimpleResponse{};
  // What is left of the time-out bounds the handshake, the request and the answer together.
  tcp::socket* lowest = &sock;
  // Captures the pointer by reference, so the deadline closes whichever socket is in use when it
  // fires, even after the move into the TLS stream.
  Deadline limit(ex, [&lowest] {
    error_code ignored;
    lowest->close(ignored);
  });
  limit.armAt(deadline);
  // A socket closed by the deadline makes the pending operation fail with some other error; this
  // reports it as a time-out. Other failures keep their own code.
  auto timedOut = [&] {
    if (limit.fired()) ec = asio::error::timed_out;
    return SimpleResponse{};
  };

  auto r = buildRequest(req, *target, verb);
  const bool head = verb == bhttp::verb::head;
  if (!target->tls) {
    auto answer = co_await exchange(sock, r, head, ec);
    co_return ec ? timedOut() : answer;
  }

  asio::ssl::context ctx(asio::ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
  ctx.set_default_verify_paths(ec);  // honours SSL_CERT_FILE / SSL_CERT_DIR
  if (ec) co_return SimpleResponse{};
  ctx.set_verify_mode(asio::ssl::verify_peer);

  asio::ssl::stream<tcp::socket> stream(std::move(sock), ctx);
  // sock is now moved from, so the deadline must point at the stream's socket before the handshake
  // suspends.
  lowest = &stream.next_layer();
  SSL* ssl = stream.native_handle();
  // verify_peer alone checks the certificate chain, not whom it was issued to, so the expected
  // name or address is set before the handshake. SNI carries host names only, so an IP address
  // gets just the check.
  const bool nameOk =
      target->hostIsIp
          ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), target->host.c_str()) == 1
          : SSL_set_tlsext_host_name(ssl, target->host.c_str()) == 1 &&
                SSL_set1_host(ssl, target->host.c_str()) == 1;
  if (!nameOk) {
    ec = asio::error::invalid_argument;
    co_return SimpleResponse{};
  }
  auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::client, kNoThrow);
  if (hec) {
    ec = hec;
    co_return timedOut();
  }
  auto answer = co_await exchange(stream, r, head, ec);
  co_return ec ? timedOut() : answer;
}

}  // namespace

// req is taken by value so that this frame owns it while suspended; doFetch only borrows it. ec
// must outlive the call.
awaitable<SimpleResponse> fetch(SimpleRequest req, error_code& ec) {
  // exchange sets ec only on failure, so an old error left in it would make a good answer look
  // failed.
  ec.clear();
  try {
    // Awaited inside the try block, since returning the awaitable itself would let its exceptions
    // escape the catch.
    co_return co_await doFetch(req, ec);
  } catch (const std::exception&) {
    // Allocation or context set-up failures from the libraries: report, never propagate.
    if (!ec) ec = asio::error::no_memory;
  }
  co_return SimpleResponse{};
}

}  // namespace tc::http
