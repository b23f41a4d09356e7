/*
 * Runs a small HTTP server on a loopback port, driven by the test's own io_context. The
 * constructor starts an accept loop, which starts one session coroutine per connection; each
 * session appends what it parsed to the shared list before it replies or goes silent. Nothing is
 * accepted or recorded until the test runs the loop, and sessions reach the members through this,
 * so the object must outlive their work.
 */
#pragma once
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <memory>
#include <string>
#include <vector>

#include "http/async.hpp"

namespace tc::test {

// A dashboard stand-in: records every request; answers 200, or with answer=false reads the
// request and then holds the connection open without a word.
class RecordingDashboard {
 public:
  struct Received {
    std::string method;
    std::string target;
    std::string authorization;
    std::string contentType;
    std::string contentLength;
    std::string body;
  };

  // Port 0 lets the system pick a free port. The acceptor is already listening once constructed,
  // so port() is valid before the loop runs.
  RecordingDashboard(asio::io_context& ioc, bool answer)
      : acceptor_(ioc, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
        answer_(answer) {
    asio::co_spawn(ioc, acceptLoop(), asio::detached);
  }

  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port()); }

  std::vector<Received> received;

 private:
  awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(acceptor_.get_executor(), session(std::move(socket)), asio::detached);
    }
  }

  awaitable<void> session(asio::ip::tcp::socket socket) {
    namespace http = boost::beast::http;
    constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
    // Outlives each request because a read may already have taken in bytes of the next one.
    boost::beast::flat_buffer buf;
    for (;;) {
      http::request<http::string_body> req;
      auto [ec, n] = co_await http::async_read(socket, buf, req, kAwait);
      if (ec) co_return;
      // Copied before req dies with this iteration; an absent header is recorded as an empty
      // string.
      received.push_back({std::string(req.method_string()), std::string(req.target()),
                          std::string(req[http::field::authorization]),
                          std::string(req[http::field::content_type]),
                          std::string(req[http::field::content_length]), req.body()});
      if (!answer_) {
        // Hold the connection until the client gives up.
        char byte;
        co_await socket.async_read_some(asio::buffer(&byte, 1), kAwait);
        co_return;
      }
      http::response<http::string_body> res{http::status::ok, 11};
      res.body() = "{\"ok\":true}";
      // Sets Content-Length, here 11, so the client finds the body's end while the connection
      // stays open.
      res.prepare_payload();
      auto [wec, wn] = co_await http::async_write(socket, res, kAwait);
      if (wec) co_return;
    }
  }

  asio::ip::tcp::acceptor acceptor_;
  bool answer_;
};

}  // namespace tc::test
