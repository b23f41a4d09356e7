#pragma once
#include <string_view>

namespace tc {

inline constexpr std::string_view Version = "4.0.0";

// Seconds since startTime on a monotonic clock.
double uptimeSeconds();

}  // namespace tc
