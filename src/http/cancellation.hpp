#pragma once
// A request's cancellation: set when its client connection closes or its HTTP/2 stream is
// reset while the handler still works for it. The handler side registers what to abandon
// (typically: close the upstream connection), so a pending upstream read ends at once.
#include <functional>
#include <utility>

namespace tc::http {

class Cancellation {
 public:
  using Hook = std::function<void()>;

  // Removes the hook when it goes out of scope.
  class [[nodiscard]] Registration {
   public:
    explicit Registration(Cancellation* c) : c_(c) {}
    Registration(Registration&& o) noexcept : c_(std::exchange(o.c_, nullptr)) {}
    Registration& operator=(Registration&&) = delete;
    ~Registration() {
      if (c_) c_->hook_ = nullptr;
    }

   private:
    Cancellation* c_;
  };

  bool cancelled() const { return cancelled_; }

  // While the registration lives, `hook` runs when the request is cancelled (at once when it
  // already is). One hook at a time: a new one replaces the last.
  Registration onCancel(Hook hook) {
    if (cancelled_) {
      hook();
      return Registration(nullptr);
    }
    hook_ = std::move(hook);
    return Registration(this);
  }

  void cancel() {
    if (cancelled_) return;
    cancelled_ = true;
    if (auto hook = std::exchange(hook_, nullptr)) hook();
  }

 private:
  Hook hook_;
  bool cancelled_ = false;
};

}  // namespace tc::http
