#pragma once
// One deadline primitive for every phase: request read, answer write, idle keep-alive,
// upstream connect, upstream answer wait and relay stalls.
//
// Each event loop has one DeadlineWheel (an execution-context service). An armed Deadline is
// linked into the wheel's list; one timer ticks every kTick while anything is armed and fires
// the deadlines whose time has passed. Arming and re-arming only store a time point, so a
// request costs no timer cancel or re-arm, and a deadline is late by at most one tick.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/intrusive/list.hpp>

#include <chrono>
#include <functional>

#include "util/asio.hpp"
#include "util/coarse_clock.hpp"

namespace tc {

class DeadlineWheel;

class Deadline
    : public boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>> {
 public:
  using Clock = CoarseClock;
  // Called once on the loop when the deadline passes; it typically closes a socket or cancels
  // a stream. Keep captures small (a pointer or two): they fit std::function's inline space.
  using Expire = std::function<void()>;

  Deadline(const asio::any_io_executor& ex, Expire onExpire);
  // With the loop's wheel already at hand (one lookup per connection, not per deadline).
  Deadline(DeadlineWheel& wheel, Expire onExpire) : wheel_(wheel), onExpire_(std::move(onExpire)) {}
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  ~Deadline() = default;  // the hook unlinks itself

  // Fires `d` from now. A zero or negative duration disarms (zero means "no limit").
  void arm(Clock::duration d);
  void armAt(Clock::time_point t);
  void disarm() { unlink(); }
  bool armed() const { return is_linked(); }
  bool fired() const { return fired_; }

 private:
  friend class DeadlineWheel;
  DeadlineWheel& wheel_;
  Expire onExpire_;
  Clock::time_point expiry_{};
  bool fired_ = false;
};

class DeadlineWheel : public asio::execution_context::service {
 public:
  using key_type = DeadlineWheel;
  static asio::execution_context::id id;
  static constexpr std::chrono::milliseconds kTick{100};

  explicit DeadlineWheel(asio::execution_context& ctx);

  void add(Deadline& d);

 private:
  void shutdown() override;
  void tick();

  using List = boost::intrusive::list<Deadline, boost::intrusive::constant_time_size<false>>;
  List armed_;
  asio::steady_timer timer_;
  bool ticking_ = false;
};

}  // namespace tc
