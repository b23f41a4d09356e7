// tc-proxy: server mode with no argument or "start", management commands otherwise.
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands/commands.hpp"
#include "config/settings.hpp"
#include "listen/listener.hpp"
#include "assembly/proxy_listeners.hpp"
#include "lifecycle/inherited_sockets.hpp"
#include "lifecycle/instance_lock.hpp"
#include "lifecycle/service_notify.hpp"
#include "lifecycle/supervisor.hpp"
#include "ops/dashboard_config.hpp"
#include "ops/heartbeat.hpp"
#include "ops/ops_api.hpp"
#include "proxy/log_reopen.hpp"
#include "proxy/proxy_server.hpp"
#include "quic/secrets.hpp"
#include "quic/steering.hpp"
#include "util/process_log.hpp"
#include "util/version.hpp"

namespace {
using namespace tc;

// The cores this process may run on: a CPU affinity mask (taskset, systemd's CPUAffinity=, a
// container's cpuset) counts, not the machine's total, or loops would outnumber their cores.
unsigned usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    if (const int n = CPU_COUNT(&set); n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

[[noreturn]] void fatal(const char* which, const std::string& error) {
  logf("[Proxy] %s: %s", which, error.c_str());
  std::exit(1);
}

// Many keep-alive clients need many descriptors: lift the soft limit to the hard one.
void raiseOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

void writePidFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return;
  std::fprintf(f, "%d", static_cast<int>(::getpid()));
  std::fclose(f);
  ::chmod(path.c_str(), 0644);
}

// The listening sockets of one port for every loop: inherited ones (an upgrade) spread over
// the loops, and one bound per loop that got none. Each loop accepts on its own SO_REUSEPORT
// socket, so the kernel spreads connections. The descriptors go to `fds` for a successor.
std::vector<std::vector<asio::ip::tcp::acceptor>> listenersFor(
    const std::vector<std::unique_ptr<asio::io_context>>& loops, const Settings& settings,
    unsigned short port, const std::vector<int>& inherited, const char* which,
    std::vector<int>& fds) {
  std::vector<std::vector<asio::ip::tcp::acceptor>> out(loops.size());
  for (std::size_t i = 0; i < inherited.size(); ++i) {
    error_code ec;
    auto acceptor = adoptListener(loops[i % loops.size()]->get_executor(), inherited[i], ec);
    if (ec) fatal(which, listen::listenErrorText(settings.listenHost, port, "inherited socket: " + ec.message()));
    out[i % loops.size()].push_back(std::move(acceptor));
  }
  for (std::size_t i = 0; i < loops.size(); ++i) {
    if (!out[i].empty()) continue;
    std::string error;
    auto acceptor = listen::openListener(loops[i]->get_executor(), settings.listenHost, port, error);
    if (!error.empty()) fatal(which, error);
    out[i].push_back(std::move(acceptor));
  }
  for (auto& perLoop : out)
    for (auto& a : perLoop) fds.push_back(a.native_handle());
  return out;
}

// HTTP/3: one UDP socket per loop on the HTTPS port. Failing to bind (UDP blocked or taken)
// costs HTTP/3 alone: one line, and the TCP listeners go on.
std::vector<asio::ip::udp::socket> quicSocketsFor(
    const std::vector<std::unique_ptr<asio::io_context>>& loops, const Settings& settings) {
  std::vector<asio::ip::udp::socket> out;
  if (!settings.http3) return out;
  for (auto& loop : loops) {
    std::string error;
    auto sock = listen::openUdpSocket(loop->get_executor(), settings.listenHost,
                                      settings.httpsPort, error);
    if (!error.empty()) {
      logf("[Proxy] HTTP/3 off: %s", error.c_str());
      return {};
    }
    out.push_back(std::move(sock));
  }
  return out;
}

int runServer() {
  Settings settings = settingsFromEnvironment();
  ::signal(SIGPIPE, SIG_IGN);
  raiseOpenFileLimit();
  // Set by a predecessor that hands its sockets over (an upgrade).
  const std::optional<InheritedSockets> inherited = takeInheritedFromEnvironment();
  const InheritedSockets none;
  const InheritedSockets& from = inherited ? *inherited : none;

  logf("[TallowCrest Proxy] v%.*s starting...", static_cast<int>(Version.size()), Version.data());
  const DashboardConfig dashboardConfig = loadDashboardConfig(settings.DashboardFile);
  announceDashboardSync(dashboardConfig);

  asio::io_context control(1);
  auto server = NewProxyServer(settings, control.get_executor());
  // One server per machine: a second one must neither share the first's ports nor touch its
  // pid file. It fails as a busy port would.
  const InstanceLock lock = InstanceLock::acquire(settings.PidFile, from.lock);
  if (lock.state() == InstanceLock::State::taken)
    fatal("HTTP", listen::listenErrorText(settings.listenHost, settings.httpPort,
                                        "bind: " + asio::error::make_error_code(
                                                       asio::error::address_in_use).message()));
  // Signal handlers before the pid file: whoever reads it may signal at once.
  asio::co_spawn(control, hangupReload(server), asio::detached);
  asio::co_spawn(control, userSignalReopen(server), asio::detached);
  auto stopSignals = lifeCycleSignals(control.get_executor());
  writePidFile(settings.PidFile);

  InheritedSockets handOver;  // what a successor will get
  handOver.lock = lock.fd();
  error_code ec;
  auto opsListener = from.ops >= 0 ? adoptListener(control.get_executor(), from.ops, ec)
                                   : openOpsListener(*server);
  handOver.ops = opsListener.is_open() ? opsListener.native_handle() : -1;
  asio::co_spawn(control, serveOpsAPI(server, dashboardConfig.Enabled, std::move(opsListener)),
                 asio::detached);
  syncToDashboard(server, dashboardConfig);

  unsigned workers = settings.workers ? settings.workers : usableCores();
  // Registries outlive their loops: connections unregister as the loops tear them down.
  std::vector<std::unique_ptr<http::LoopRegistry>> registries;
  std::vector<std::unique_ptr<asio::io_context>> loops;
  for (unsigned i = 0; i < workers; ++i) {
    // A loop's sockets are only ever touched on its own thread (other threads reach a loop by
    // posting to it), so socket operations skip the reactor's per-descriptor lock; posting and
    // timers keep theirs.
    loops.push_back(std::make_unique<asio::io_context>(BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO));
    registries.push_back(std::make_unique<http::LoopRegistry>());
  }

  logf("[Proxy] Loaded %zu vhosts — Listening on :%u and :%u", server->hostCount(),
       settings.httpPort, settings.httpsPort);
  auto plain = listenersFor(loops, settings, settings.httpPort, from.http, "HTTP", handOver.http);
  auto secure = listenersFor(loops, settings, settings.httpsPort, from.https, "HTTPS", handOver.https);
  auto quicSockets = quicSocketsFor(loops, settings);
  const bool http3 = !quicSockets.empty();
  auto steering = http3 ? std::make_shared<quic::Steering>(loops.size()) : nullptr;
  auto quicSecrets = http3 ? quic::Secrets::generate() : nullptr;
  auto balance = loops.size() > 1 ? std::make_shared<listen::LoopBalance>(loops.size()) : nullptr;
  for (std::size_t i = 0; i < loops.size(); ++i) {
    assembly::LoopListeners listeners{std::move(plain[i]), std::move(secure[i]), {},
                                      static_cast<unsigned>(i), steering, quicSecrets, balance};
    auto opts = assembly::serverOptions(settings, registries[i].get());
    if (http3) {
      listeners.quic.push_back(std::move(quicSockets[i]));
      opts.altSvc = assembly::altSvcFor(settings.httpsPort);
    }
    assembly::startProxyListeners(*loops[i], server, std::move(listeners), opts);
  }

  // The loops stay up after their listeners close, so a drain can still reach them.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> loopWork;
  std::vector<std::thread> threads;
  for (auto& loop : loops) {
    loopWork.push_back(asio::make_work_guard(*loop));
    threads.emplace_back([&loop] { loop->run(); });
  }
  notifyService("READY=1");
  reportReady(from.ready);

  Supervised supervised{{}, handOver, settings.PidFile, settings.drainTimeout, settings.upgradeWait};
  for (std::size_t i = 0; i < loops.size(); ++i)
    supervised.loops.push_back({loops[i].get(), registries[i].get()});
  asio::co_spawn(control, supervise(std::move(stopSignals), std::move(supervised)), [&](std::exception_ptr) {
    for (auto& loop : loops) loop->stop();
    control.stop();
  });
  auto guard = asio::make_work_guard(control);
  control.run();
  for (auto& t : threads) t.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args.front() == "start") return runServer();
  return tc::runCommand(args, tc::settingsFromEnvironment(), std::cout);
}
