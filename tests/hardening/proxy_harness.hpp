#pragma once
// The real server object behind the real listeners on loopback ports, with temporary
// directories, plus a raw-bytes client.
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "config/temp_dir.hpp"
#include "listen/listener.hpp"
#include "assembly/proxy_listeners.hpp"
#include "proxy/proxy_server.hpp"

namespace tc::hardening {
using tcp = asio::ip::tcp;

// A site file that sends everything for host to upstreamUrl.
inline std::string proxySite(const std::string& host, const std::string& upstreamUrl,
                             const std::string& extra = {}) {
  return "server_name " + host + "\nlocation / {\n  proxy " + upstreamUrl + "\n" + extra + "}\n";
}

struct HarnessOptions {
  std::chrono::milliseconds readTimeout{5000};
  std::chrono::milliseconds writeTimeout{5000};
  std::chrono::milliseconds reloadInterval{3'600'000};
  std::chrono::milliseconds upstreamHoldOff{10'000};
  bool tls = false;
  int sendBuffer = 0;   // > 0: the listeners' SO_SNDBUF, which accepted connections inherit
  std::string logDir;   // empty: a directory inside the temporary root
  std::string certDir;  // likewise
};

class ProxyHarness {
 public:
  explicit ProxyHarness(const std::string& siteConf, HarnessOptions o = {}) {
    Settings s;
    const auto root = dir.path().string();
    s.ConfigRoot = root;
    s.SitesAvailableDir = root + "/sites-available";
    s.SitesEnabledDir = root + "/sites-enabled";
    s.CertDir = o.certDir.empty() ? root + "/certs" : o.certDir;
    s.DashboardFile = root + "/dashboard.json";
    s.LogDir = o.logDir.empty() ? root + "/log" : o.logDir;
    s.PidFile = root + "/tc.pid";
    s.listenHost = "127.0.0.1";
    s.reloadInterval = o.reloadInterval;
    s.upstreamHoldOff = o.upstreamHoldOff;
    s.healthInterval = std::chrono::hours(1);
    s.heartbeatInterval = std::chrono::hours(1);
    s.sweepInterval = std::chrono::hours(1);
    s.readTimeout = o.readTimeout;
    s.writeTimeout = o.writeTimeout;
    s.acmeDirectory = "http://127.0.0.1:1/directory";  // never reached in these tests
    writeSite("site.conf", siteConf);
    server = NewProxyServer(s, control.get_executor());

    std::string err;
    assembly::LoopListeners listeners;
    listeners.plain.push_back(listen::openListener(worker.get_executor(), "127.0.0.1", 0, err));
    if (!err.empty()) throw std::runtime_error(err);
    port = listeners.plain.back().local_endpoint().port();
    if (o.tls) {
      listeners.secure.push_back(listen::openListener(worker.get_executor(), "127.0.0.1", 0, err));
      if (!err.empty()) throw std::runtime_error(err);
      tlsPort = listeners.secure.back().local_endpoint().port();
    }
    if (o.sendBuffer > 0) {
      for (auto* l : {&listeners.plain.back(), o.tls ? &listeners.secure.back() : nullptr})
        if (l) ::setsockopt(l->native_handle(), SOL_SOCKET, SO_SNDBUF, &o.sendBuffer, sizeof o.sendBuffer);
    }
    assembly::startProxyListeners(worker, server, std::move(listeners),
                                assembly::serverOptions(s, &registry));
    controlThread = std::thread([this] { control.run(); });
    workerThread = std::thread([this] { worker.run(); });
  }

  ProxyHarness(const ProxyHarness&) = delete;
  ProxyHarness& operator=(const ProxyHarness&) = delete;

  ~ProxyHarness() {
    worker.stop();
    control.stop();
    workerThread.join();
    controlThread.join();
  }

  // Writes sites-enabled/<name> (atomically: a reload never sees half a file).
  void writeSite(const std::string& name, const std::string& content) {
    auto enabled = dir.path() / "sites-enabled";
    std::filesystem::create_directories(enabled);
    std::string tmp = dir.write(".tmp-" + name, content);
    std::filesystem::rename(tmp, enabled / name);
  }

  // Loads the site files now, as the reload ticker would.
  void reload() { server->swapHostTable(loadConfigs(server->settings)); }

  testing::TempDir dir;
  // The worker loop's listeners and connections; outlives the loops, whose connections
  // unregister as they go.
  http::LoopRegistry registry;
  asio::io_context control{1};
  asio::io_context worker{1};
  std::shared_ptr<ProxyServer> server;
  unsigned short port = 0;
  unsigned short tlsPort = 0;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> controlWork{control.get_executor()};
  std::thread controlThread;
  std::thread workerThread;
};

struct Answer {
  std::string data;     // every byte the server sent
  bool closed = false;  // the server closed the connection (not our time limit)
};

// Reads from a socket until the peer closes or `wait` passes without a byte. Asio's blocking
// reads would wait without end, hence poll and recv.
inline Answer readAnswer(int fd, std::chrono::milliseconds wait) {
  Answer a;
  char buf[65536];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      a.closed = true;
      break;
    }
    a.data.append(buf, static_cast<std::size_t>(n));
  }
  return a;
}

// Sends raw bytes, then reads the answer (see readAnswer).
inline Answer rawExchange(unsigned short port, const std::string& raw,
                          std::chrono::milliseconds wait = std::chrono::milliseconds(3000)) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), port});
  asio::write(s, asio::buffer(raw));
  return readAnswer(s.native_handle(), wait);
}

// Number of status lines in a byte stream of HTTP/1.1 answers.
inline int countAnswers(const std::string& data) {
  int n = 0;
  for (std::size_t p = data.find("HTTP/1.1 "); p != std::string::npos;
       p = data.find("HTTP/1.1 ", p + 1))
    ++n;
  return n;
}

}  // namespace tc::hardening
