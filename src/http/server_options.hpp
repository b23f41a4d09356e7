#pragma once
#include <chrono>
#include <cstddef>
#include <string>

#include "http/loop_registry.hpp"

namespace tc::http {

// Limits every codec applies to the connections it serves.
struct ServerOptions {
  // Zero: no limit.
  std::chrono::milliseconds readTimeout{0};
  std::chrono::milliseconds writeTimeout{0};
  std::size_t maxHeaderBytes = 64 * 1024;
  // Alt-Svc field value for answers over TLS (HTTP/3 offered on UDP); empty: none.
  std::string altSvc;
  // The loop's listeners and connections, for a graceful stop; none: not tracked.
  LoopRegistry* registry = nullptr;
};

}  // namespace tc::http
