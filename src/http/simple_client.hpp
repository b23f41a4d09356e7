#pragma once
#include <chrono>
#include <string>

#include "http/async.hpp"
#include "http/headers.hpp"

namespace tc::http {

struct SimpleRequest {
  std::string method = "GET";
  std::string url;  // http:// or https://
  Headers headers;
  std::string body;
  std::chrono::milliseconds timeout{30'000};  // the whole exchange
};

struct SimpleResponse {
  int status = 0;
  Headers headers;
  std::string body;
};

// One request on a fresh connection (HTTP/1.1, TLS verified against the system trust store;
// SSL_CERT_FILE points it at a test CA). Runs on the caller's executor.
awaitable<SimpleResponse> fetch(SimpleRequest req, error_code& ec);

}  // namespace tc::http
