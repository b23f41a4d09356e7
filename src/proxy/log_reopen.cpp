#include "proxy/log_reopen.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <mutex>

#include "proxy/access_log.hpp"
#include "proxy/proxy_server.hpp"
#include "util/process_log.hpp"

namespace tc {
namespace {

awaitable<void> reopenOnEverySignal(std::shared_ptr<asio::signal_set> signals,
                                    std::shared_ptr<ProxyServer> server) {
  while (true) {
    auto [ec, sig] = co_await signals->async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    logf("[Proxy] Reopened %zu access logs", reopenAccessLogs(*server));
  }
}

}  // namespace

std::size_t reopenAccessLogs(ProxyServer& server) {
  decltype(server.loggers) open;
  {
    std::unique_lock lock(server.logMu);
    open.swap(server.loggers);
  }
  // Lines a loop still holds for them go out to the old files, later ones to new files.
  for (const auto& entry : open) entry.second->retire();
  // The loggers (and the files no writer holds any more) are released here, outside the lock.
  return open.size();
}

awaitable<void> userSignalReopen(std::shared_ptr<ProxyServer> server) {
  auto signals = std::make_shared<asio::signal_set>(server->control, SIGUSR1);
  return reopenOnEverySignal(std::move(signals), std::move(server));
}

}  // namespace tc
