#include "util/deadline.hpp"

#include <boost/asio/io_context.hpp>

#include "util/loop_service.hpp"

namespace tc {

asio::execution_context::id DeadlineWheel::id;

Deadline::Deadline(const asio::any_io_executor& ex, Expire onExpire)
    : Deadline(loopService<DeadlineWheel>(ex), std::move(onExpire)) {}

void Deadline::arm(Clock::duration d) {
  if (d <= Clock::duration::zero()) {
    disarm();
    return;
  }
  armAt(Clock::now() + d);
}

void Deadline::armAt(Clock::time_point t) {
  expiry_ = t;
  fired_ = false;
  if (!is_linked()) wheel_.add(*this);
}

DeadlineWheel::DeadlineWheel(asio::execution_context& ctx)
    : asio::execution_context::service(ctx),
      timer_(static_cast<asio::io_context&>(ctx).get_executor()) {}

void DeadlineWheel::add(Deadline& d) {
  armed_.push_back(d);
  if (ticking_) return;
  ticking_ = true;
  timer_.expires_after(kTick);
  timer_.async_wait([this](const error_code& ec) {
    if (!ec) tick();
  });
}

void DeadlineWheel::tick() {
  const auto now = Deadline::Clock::now();
  // Due deadlines move to a list of their own first: a callback may disarm, re-arm or (through
  // what it closes) destroy other deadlines, and each of those unlinks itself from either list.
  List due;
  for (auto it = armed_.begin(); it != armed_.end();) {
    Deadline& d = *it++;
    if (d.expiry_ > now) continue;
    d.unlink();
    due.push_back(d);
  }
  while (!due.empty()) {
    Deadline& d = due.front();
    due.pop_front();
    d.fired_ = true;
    if (d.onExpire_) d.onExpire_();  // must not destroy d itself: it closes or cancels
  }
  if (armed_.empty()) {
    ticking_ = false;
    return;
  }
  timer_.expires_after(kTick);
  timer_.async_wait([this](const error_code& ec) {
    if (!ec) tick();
  });
}

void DeadlineWheel::shutdown() {
  armed_.clear();
  error_code ignored;
  timer_.cancel();
}

}  // namespace tc
