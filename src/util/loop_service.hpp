#pragma once
// Per-event-loop state (deadline wheel, upstream pool, buffers, access-line batch) lives in
// Asio services of the loop's io_context: one of each per loop, found from any executor of it,
// destroyed with the loop.
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>

#include <array>

#include "util/asio.hpp"

namespace tc {

template <class Service, class Executor>
Service& loopService(const Executor& ex) {
  return asio::use_service<Service>(asio::query(ex, asio::execution::context));
}

// The loop services a request uses, each found through the loop's registry once (a lock and a
// walk of its list) and then by a pointer compare. Lives in the request, which never leaves its
// loop and is reused for the connection's next one.
class LoopServices {
 public:
  template <class Service, class Executor>
  Service& get(const Executor& ex) {
    const void* key = &Service::id;
    for (Found& f : found_) {
      if (f.key == key) return static_cast<Service&>(*f.service);
      if (f.key == nullptr) {
        Service& s = loopService<Service>(ex);
        f = Found{key, &s};
        return s;
      }
    }
    return loopService<Service>(ex);  // more kinds than slots: the registry each time
  }

 private:
  struct Found {
    const void* key = nullptr;
    asio::execution_context::service* service = nullptr;
  };
  std::array<Found, 6> found_{};
};

}  // namespace tc
