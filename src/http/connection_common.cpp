#include "http/connection_common.hpp"

#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>

#include <ctime>

#include "http/http_time.hpp"

namespace tc::http {

std::string_view httpDate() {
  thread_local std::time_t last = 0;
  thread_local HTTPTime text(0);
  const std::time_t now = std::time(nullptr);
  if (now != last) {
    last = now;
    text = HTTPTime(now);
  }
  return text.view();
}

std::string endpointText(const asio::ip::tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  std::string host = addr.to_string();
  std::string out = addr.is_v6() ? "[" + host + "]" : host;
  out.push_back(':');
  out += std::to_string(ep.port());
  return out;
}

awaitable<void> Signal::wait() {
  if (!notified_) {
    if (!timer_) timer_.emplace(ex_, std::chrono::steady_clock::time_point::max());
    co_await timer_->async_wait(asio::as_tuple(asio::use_awaitable));
    timer_->expires_at(std::chrono::steady_clock::time_point::max());
  }
  notified_ = false;
}

}  // namespace tc::http
