// tc-proxy: server mode with no argument or "start", management commands otherwise.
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
#include <string>
#include <thread>
#include <vector>

#include "commands/commands.hpp"
#include "config/settings.hpp"
#include "http/server.hpp"
#include "ops/dashboard_config.hpp"
#include "ops/heartbeat.hpp"
#include "ops/ops_api.hpp"
#include "proxy/log_reopen.hpp"
#include "proxy/proxy_server.hpp"
#include "util/process_log.hpp"
#include "util/version.hpp"

namespace {
using namespace tc;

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

int runServer() {
  Settings settings = settingsFromEnvironment();
  ::signal(SIGPIPE, SIG_IGN);
  raiseOpenFileLimit();

  logf("[TallowCrest Proxy] v%.*s starting...", static_cast<int>(Version.size()), Version.data());
  const DashboardConfig dashboardConfig = loadDashboardConfig(settings.DashboardFile);
  announceDashboardSync(dashboardConfig);

  asio::io_context control(1);
  auto server = NewProxyServer(settings, control.get_executor());
  writePidFile(settings.PidFile);
  asio::co_spawn(control, hangupReload(server), asio::detached);
  asio::co_spawn(control, userSignalReopen(server), asio::detached);
  asio::co_spawn(control, serveOpsAPI(server, dashboardConfig.Enabled), asio::detached);
  syncToDashboard(server, dashboardConfig);

  unsigned workers = settings.workers ? settings.workers : std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::unique_ptr<asio::io_context>> loops;
  for (unsigned i = 0; i < workers; ++i) loops.push_back(std::make_unique<asio::io_context>(1));

  http::ServerOptions opts;
  opts.readTimeout = settings.readTimeout;
  opts.writeTimeout = settings.writeTimeout;
  http::Handler handler = [server](http::ResponseWriter& w, http::Request& r) {
    return server->ServeHTTP(w, r);
  };

  // Each loop accepts on its own SO_REUSEPORT socket, so the kernel spreads connections.
  for (auto& loop : loops) {
    std::string error;
    auto acceptor = http::openListener(loop->get_executor(), settings.listenHost,
                                       settings.httpPort, error);
    if (!error.empty()) fatal("HTTP", error);
    asio::co_spawn(*loop, http::servePlain(std::move(acceptor), handler, opts), asio::detached);
  }
  logf("[Proxy] Loaded %zu vhosts — Listening on :%u and :%u", server->hostCount(),
       settings.httpPort, settings.httpsPort);
  for (auto& loop : loops) {
    std::string error;
    auto acceptor = http::openListener(loop->get_executor(), settings.listenHost,
                                       settings.httpsPort, error);
    if (!error.empty()) fatal("HTTPS", error);
    asio::co_spawn(*loop, http::serveTLS(std::move(acceptor), handler, opts, server->manager),
                   asio::detached);
  }

  std::vector<std::thread> threads;
  for (auto& loop : loops) threads.emplace_back([&loop] { loop->run(); });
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
