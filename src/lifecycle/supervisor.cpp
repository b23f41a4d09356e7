/*
 * Turns process signals into a drain or a handover to a new server. One coroutine handles them in
 * turn: a signal that arrives during an upgrade attempt waits until that attempt ends. Only a
 * failed upgrade leads back to waiting; both other outcomes drain the loops and return.
 */
#include "lifecycle/supervisor.hpp"

#include <signal.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lifecycle/service_notify.hpp"
#include "lifecycle/successor.hpp"
#include "util/os_file.hpp"
#include "util/process_log.hpp"

namespace tc {
namespace {

// Only our own: after an upgrade the file names the successor.
void removePidFileIfOurs(const std::string& path) {
  FileText text = readWholeFile(path);
  // Exact text match: a pid followed by a newline would not count as ours.
  if (text.error.empty() && text.data == std::to_string(::getpid())) (void)removePath(path);
}

awaitable<void> drainAndReport(const Supervised& s) {
  const std::size_t open = co_await openConnections(s.loops);
  logf("[Proxy] Stopping: no new connections; %zu open, drained for up to %lld s", open,
       static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(s.drainTimeout).count()));
  const std::size_t cut = co_await drainLoops(s.loops, s.drainTimeout);
  if (cut > 0)
    logf("[Proxy] Stopped: %zu connections cut at the end of the drain", cut);
  else
    logLine("[Proxy] Stopped: every connection finished");
}

}  // namespace

std::unique_ptr<asio::signal_set> lifeCycleSignals(asio::any_io_executor ex) {
  return std::make_unique<asio::signal_set>(std::move(ex), SIGTERM, SIGINT, SIGUSR2);
}

awaitable<void> supervise(std::unique_ptr<asio::signal_set> lifeCycle, Supervised s) {
  // The coroutine frame owns the set, so a second SIGTERM during the drain does not kill the
  // process.
  asio::signal_set& signals = *lifeCycle;
  while (true) {
    auto [ec, sig] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    if (sig != SIGUSR2) {
      notifyService("STOPPING=1");
      co_await drainAndReport(s);
      removePidFileIfOurs(s.pidFile);
      co_return;
    }
    logLine("[Proxy] Upgrade: starting a new server");
    // Passed by value: the descriptors in `s` stay as they were for another attempt.
    SuccessorResult next = co_await startSuccessor(s.sockets, s.upgradeWait);
    if (next.pid < 0) {
      logf("[Proxy] Upgrade failed: %s; this server keeps serving", next.error.c_str());
      continue;
    }
    // Sent before the drain, so systemd follows the new pid before this process exits.
    notifyService("MAINPID=" + std::to_string(next.pid) + "\nREADY=1");
    logf("[Proxy] Upgrade: server %d serves; this one drains", static_cast<int>(next.pid));
    co_await drainAndReport(s);
    co_return;
  }
}

}  // namespace tc
