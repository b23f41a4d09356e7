#pragma once
// Per-event-loop state (deadline wheel, upstream pool, buffers, access-line batch) lives in
// Asio services of the loop's io_context: one of each per loop, found from any executor of it,
// destroyed with the loop.
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>

#include "util/asio.hpp"

namespace tc {

template <class Service, class Executor>
Service& loopService(const Executor& ex) {
  return asio::use_service<Service>(asio::query(ex, asio::execution::context));
}

}  // namespace tc
