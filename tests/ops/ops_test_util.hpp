#pragma once
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/settings.hpp"
#include "http/response_writer.hpp"
#include "http/simple_client.hpp"
#include "ops/ops_api.hpp"
#include "proxy/proxy_server.hpp"

namespace tc::test {

using namespace std::chrono_literals;
using asio::ip::tcp;

// Sets (or, with nullopt, unsets) an environment variable for one test.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A response writer that keeps everything in memory.
class RecordingWriter : public http::ResponseWriter {
 public:
  http::Headers& header() override { return headers; }
  void writeHeader(int s) override {
    if (status == 0) status = s;
  }
  awaitable<http::IoResult> write(std::string_view data) override {
    if (status == 0) status = 200;
    body.append(data);
    co_return http::IoResult{data.size(), {}};
  }
  void abort() override {}
  http::Headers& trailers() override { return trailerFields; }

  int status = 0;
  http::Headers headers;
  http::Headers trailerFields;
  std::string body;
};

// A site with the given names sharing one record, each location holding the given upstreams.
inline VHostPtr makeSite(std::vector<std::string> names,
                         std::vector<std::vector<std::string>> locationUpstreams = {}) {
  auto vh = std::make_shared<VHost>();
  vh->ServerNames = std::move(names);
  for (auto& ups : locationUpstreams) {
    Location loc;
    loc.Path = "/";
    loc.Upstreams = std::move(ups);
    if (loc.Upstreams.empty()) loc.StaticDir = "/srv/www";
    vh->Locations.push_back(std::move(loc));
  }
  return vh;
}

inline HostTablePtr tableOf(const std::vector<VHostPtr>& sites) {
  auto t = std::make_shared<HostTable>();
  for (const auto& s : sites)
    for (const auto& n : s->ServerNames) (*t)[n] = s;
  return t;
}

inline std::shared_ptr<ProxyServer> makeServer(asio::io_context& ioc, Settings s = {}) {
  return std::make_shared<ProxyServer>(std::move(s), ioc.get_executor());
}

// Runs the loop until done() holds or the (generous) limit passes; returns done().
template <class Pred>
bool runUntil(asio::io_context& ioc, Pred done, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < end) {
    if (ioc.stopped()) ioc.restart();
    ioc.run_for(10ms);
  }
  return done();
}

inline void runFor(asio::io_context& ioc, std::chrono::milliseconds d) {
  runUntil(
      ioc, [] { return false; }, d);
}

// Runs one coroutine to its end on the loop.
inline void runToEnd(asio::io_context& ioc, awaitable<void> task) {
  bool done = false;
  asio::co_spawn(ioc, std::move(task), [&](std::exception_ptr e) {
    done = true;
    if (e) std::rethrow_exception(e);
  });
  ASSERT_TRUE(runUntil(ioc, [&] { return done; }));
}

// The messages of process-log lines, without the date and time.
inline std::vector<std::string> logMessages(const std::string& captured) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < captured.size()) {
    auto nl = captured.find('\n', pos);
    if (nl == std::string::npos) nl = captured.size();
    std::string line = captured.substr(pos, nl - pos);
    pos = nl + 1;
    // "YYYY/MM/DD HH:MM:SS " is 20 characters.
    out.push_back(line.size() >= 20 ? line.substr(20) : line);
  }
  return out;
}

// One request through the operations API's router, the loop running meanwhile.
inline std::unique_ptr<RecordingWriter> callOps(
    asio::io_context& ioc, std::shared_ptr<ProxyServer> server, std::string method,
    std::string path, std::vector<std::pair<std::string, std::string>> headers = {},
    bool dashboard = false) {
  auto w = std::make_unique<RecordingWriter>();
  http::Request req;
  req.method = std::move(method);
  req.target = path;
  req.path = req.rawPath = std::move(path);
  for (auto& [k, v] : headers) req.headers.addRaw(k, v);
  auto handler = opsRouter(std::move(server), dashboard);
  runToEnd(ioc, handler(*w, req));
  return w;
}

// A port nothing listens on (bound, then released).
inline unsigned short closedPort() {
  asio::io_context ioc;
  tcp::acceptor a(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();
}

// One request with the project's client, the loop running meanwhile.
inline http::SimpleResponse fetchOn(asio::io_context& ioc, http::SimpleRequest req) {
  http::SimpleResponse res;
  error_code ec;
  runToEnd(ioc, [&]() -> awaitable<void> { res = co_await http::fetch(std::move(req), ec); }());
  EXPECT_FALSE(ec) << ec.message();
  return res;
}

inline http::SimpleResponse fetchOn(asio::io_context& ioc, std::string method, std::string url,
                                    std::vector<std::pair<std::string, std::string>> headers = {}) {
  http::SimpleRequest req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.timeout = 10s;
  for (auto& [k, v] : headers) req.headers.add(k, v);
  return fetchOn(ioc, std::move(req));
}

}  // namespace tc::test
