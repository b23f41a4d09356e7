#include "util/version.hpp"

#include <chrono>

namespace tc {
namespace {
// Taken during static initialisation, before main runs.
const auto startTime = std::chrono::steady_clock::now();
}  // namespace

double uptimeSeconds() {
  auto d = std::chrono::steady_clock::now() - startTime;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
}

}  // namespace tc
