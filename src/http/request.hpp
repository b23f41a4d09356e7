#pragma once
#include <array>
#include <cstdint>
#include <string>

#include "http/async.hpp"
#include "http/cancellation.hpp"
#include "http/headers.hpp"
#include "util/loop_service.hpp"

namespace tc::http {

// The streaming request body. read() returns 0 bytes with asio::error::eof at the end.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual awaitable<IoResult> read(asio::mutable_buffer buf) = 0;
  // Trailer fields; complete only after read() reported the end.
  virtual const Headers& trailers() const = 0;
};

struct Request {
  std::string method;
  std::string target;     // the request URI exactly as sent
  std::string path;       // percent-decoded path
  std::string rawPath;    // the path in the client's escaping
  std::string rawQuery;   // without "?"
  bool hasQuery = false;  // the target carried a "?" (possibly with an empty query)
  std::string host;       // Host value as sent (":authority" on HTTP/2)
  Headers headers;        // without Host
  std::int64_t contentLength = -1;  // declared body length, -1 when not declared
  std::string remoteAddr;           // peer "host:port" ("[v6]:port" for IPv6)
  bool tls = false;
  std::string_view tlsVersion;  // "TLSv1.3" and the like (static text); empty on plain HTTP
  int versionMajor = 1;
  int versionMinor = 1;
  BodyReader* body = nullptr;  // never null while the handler runs
  // Set when the client went away (or reset the stream): nothing more can reach it, so the
  // work for it stops and is not logged.
  Cancellation cancellation;
  // The loop's services as this request's handler finds them: a cache, so mutable; kept by
  // clear().
  mutable LoopServices services;

  // The escaped path ("/" when empty) plus "?" and the raw query when the target had one.
  std::string requestURI() const;
  // Back to a new request's state; the strings and fields keep their room for the next one
  // on the connection.
  void clear();
  // Every string member, for what treats them alike (clearing, handing their room on).
  static constexpr std::size_t kStrings = 7;
  std::array<std::string*, kStrings> strings() {
    return {&method, &target, &path, &rawPath, &rawQuery, &host, &remoteAddr};
  }
};

// Splits a target into escaped path, query and decoded path. False when the path holds an
// invalid escape or the target form is not acceptable for an origin server.
bool parseTarget(std::string_view target, std::string_view method, Request& req);

// Fills path fields of req from an absolute-form target; returns the authority through host.
bool validHostValue(std::string_view host);

}  // namespace tc::http
