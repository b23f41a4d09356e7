#pragma once
// The whole request path in one process: a ProxyServer on a temporary root behind the real
// HTTP/1.1 listener, a scripted real upstream, and raw-socket clients.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/time.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "listen/listener.hpp"
#include "assembly/proxy_listeners.hpp"
#include "proxy/proxy_server.hpp"
#include "reqpath/upstream.hpp"

namespace tc::test {

namespace fs = std::filesystem;

class TempRoot {
 public:
  TempRoot() {
    std::string pattern = (fs::temp_directory_path() / "tc-reqpath-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;
  ~TempRoot() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string operator/(std::string_view rel) const { return (path_ / rel).string(); }
  void write(std::string_view rel, std::string_view content) const {
    fs::path p = path_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }

 private:
  fs::path path_;
};

// One parsed answer as a client receives it.
struct Response {
  int status = 0;
  Fields headers;
  std::string body;
  bool complete = false;  // the framing said where the body ends and all of it arrived
  std::string raw;        // everything received

  std::string get(std::string_view name) const { return fieldValue(headers, name); }
  std::size_t count(std::string_view name) const { return fieldValues(headers, name).size(); }
  bool has(std::string_view name) const { return count(name) > 0; }
};

// Parses the first final answer out of raw bytes (informational answers are skipped and kept
// in raw). HEAD answers carry no body.
inline Response parseResponse(std::string raw, bool head = false) {
  Response r;
  r.raw = raw;
  std::size_t pos = 0;
  while (true) {
    std::size_t end = raw.find("\r\n\r\n", pos);
    if (end == std::string::npos || raw.compare(pos, 5, "HTTP/") != 0) return r;
    std::istringstream head_(raw.substr(pos, end - pos));
    std::string line;
    std::getline(head_, line);
    r.status = std::atoi(line.c_str() + 9);
    r.headers.clear();
    while (std::getline(head_, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      auto colon = line.find(':');
      std::string v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      r.headers.emplace_back(line.substr(0, colon), v);
    }
    pos = end + 4;
    if (r.status >= 200 || r.status == 101) break;
  }
  std::string rest = raw.substr(pos);
  if (head || r.status == 204 || r.status == 304) {
    r.complete = true;
    return r;
  }
  if (equalsNoCase(r.get("Transfer-Encoding"), "chunked")) {
    std::size_t p = 0;
    while (true) {
      std::size_t eol = rest.find("\r\n", p);
      if (eol == std::string::npos) return r;
      std::size_t size = std::stoul(rest.substr(p, eol - p), nullptr, 16);
      p = eol + 2;
      if (size == 0) {
        // Trailer fields up to the blank line.
        std::size_t tend = rest.find("\r\n\r\n", p - 2);
        if (tend == std::string::npos) return r;
        std::istringstream tr(rest.substr(p, tend + 2 - p));
        std::string line;
        while (std::getline(tr, line)) {
          if (!line.empty() && line.back() == '\r') line.pop_back();
          if (line.empty()) continue;
          auto colon = line.find(':');
          std::string v = line.substr(colon + 1);
          while (!v.empty() && v.front() == ' ') v.erase(0, 1);
          r.headers.emplace_back("trailer:" + line.substr(0, colon), v);
        }
        r.complete = true;
        return r;
      }
      if (rest.size() < p + size + 2) {
        r.body.append(rest, p);
        return r;
      }
      r.body.append(rest, p, size);
      p += size + 2;
    }
  }
  if (r.has("Content-Length")) {
    std::size_t want = std::stoul(r.get("Content-Length"));
    r.body = rest.substr(0, want);
    r.complete = rest.size() >= want;
    return r;
  }
  r.body = rest;
  r.complete = true;
  return r;
}

// A blocking client connection with a receive time-out.
class Client {
 public:
  explicit Client(unsigned short port, int timeoutMs = 10000) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("client: cannot connect");
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client() { close(); }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Reads until the server closes or the time-out passes.
  std::string readAll() {
    std::string out;
    char buf[65536];
    while (true) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  // Reads at least n bytes (or until close/time-out).
  std::string readAtLeast(std::size_t n) {
    std::string out;
    char buf[65536];
    while (out.size() < n) {
      ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
      if (got <= 0) break;
      out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
  }
  // Closes with a reset, as a client that vanishes does.
  void reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close();
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Site files get "@UP@" replaced by the upstream's URL and "@DEAD@" by a refused address.
class ProxyFixture : public ::testing::Test {
 protected:
  virtual std::vector<std::pair<std::string, std::string>> sites() const = 0;
  virtual Script script() const = 0;

  void SetUp() override {
    upstream = std::make_unique<Upstream>(script());
    Settings s;
    s.ConfigRoot = root / "etc";
    s.SitesAvailableDir = root / "etc/sites-available";
    s.SitesEnabledDir = root / "etc/sites-enabled";
    s.CertDir = root / "etc/certs";
    s.DashboardFile = root / "etc/dashboard.json";
    s.LogDir = root / "log";
    s.PidFile = root / "run/tc.pid";
    s.acmeDirectory = "https://127.0.0.1:1/dir";  // never reached: no names are issued
    s.reloadInterval = std::chrono::hours(1);
    s.healthInterval = std::chrono::hours(1);
    s.heartbeatInterval = std::chrono::hours(1);
    s.sweepInterval = std::chrono::milliseconds(200);
    fs::create_directories(s.SitesEnabledDir);
    for (auto [name, text] : sites()) {
      replaceAll(text, "@UP@", upstream->url());
      replaceAll(text, "@DEAD@", "http://127.0.0.1:" + std::to_string(deadPort()));
      root.write("etc/sites-enabled/" + name + ".conf", text);
    }
    s.readTimeout = std::chrono::seconds(10);
    s.writeTimeout = std::chrono::seconds(10);
    settings = s;
    prepare();
    server = NewProxyServer(s, control.get_executor());
    std::string err;
    assembly::LoopListeners listeners;
    listeners.plain.push_back(listen::openListener(ioc.get_executor(), "127.0.0.1", 0, err));
    ASSERT_TRUE(err.empty()) << err;
    port = listeners.plain.back().local_endpoint().port();
    startTLS(listeners);
    assembly::startProxyListeners(ioc, server, std::move(listeners),
                                assembly::serverOptions(settings, nullptr));
    threads.emplace_back([this] { ioc.run(); });
    threads.emplace_back([this] {
      auto guard = asio::make_work_guard(control);
      control.run();
    });
  }

  void TearDown() override {
    ioc.stop();
    control.stop();
    for (auto& t : threads) t.join();
    upstream.reset();
  }

  // Hooks for fixtures that need more before the server starts.
  virtual void prepare() {}
  virtual void startTLS(assembly::LoopListeners&) {}

  static void replaceAll(std::string& s, std::string_view from, std::string_view to) {
    for (std::size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size())
      s.replace(p, from.size(), to);
  }

  // A port nothing listens on: bound for the life of the process and never listened on, so a
  // connection to it is refused and no socket of a test running beside this one can take it.
  static unsigned short deadPort() {
    static unsigned short port = [] {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      socklen_t len = sizeof addr;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
      return ntohs(addr.sin_port);
    }();
    return port;
  }

  // One request on a fresh connection ("Connection: close" added), parsed.
  Response request(const std::string& method, const std::string& target,
                   const std::string& host, const std::string& extra = "",
                   const std::string& body = "") {
    std::string raw = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra;
    if (!body.empty()) raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    raw += "Connection: close\r\n\r\n" + body;
    return rawRequest(raw, method == "HEAD");
  }
  Response rawRequest(const std::string& raw, bool head = false) {
    Client c(port);
    c.send(raw);
    return parseResponse(c.readAll(), head);
  }

  std::vector<std::string> logLines(const std::string& host) const {
    std::ifstream in(settings.LogDir + "/" + host + ".log");
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  std::size_t logCount(const std::string& host) const { return logLines(host).size(); }
  // Lines in every access log.
  std::size_t allLogLines() const {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(settings.LogDir, ec)) {
      std::ifstream in(e.path());
      for (std::string l; std::getline(in, l);) ++n;
    }
    return n;
  }

  VHostPtr site(const std::string& name) const { return server->lookup(name); }

  TempRoot root;
  Settings settings;
  std::unique_ptr<Upstream> upstream;
  // The control loop outlives the request loop: the last holder of the server may be a request
  // loop's frame, and the server's parts post their farewell to the control loop.
  asio::io_context control{1};
  asio::io_context ioc{1};
  std::shared_ptr<ProxyServer> server;
  std::vector<std::thread> threads;
  unsigned short port = 0;
};

}  // namespace tc::test
