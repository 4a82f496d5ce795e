// Real time for the clock tests: what a machine-time result is compared with.
#pragma once

#include <chrono>
#include <cstdint>

namespace sim::testing {

inline constexpr std::int64_t kMillisecond = 1'000'000LL;
inline constexpr std::int64_t kSecond = 1'000'000'000LL;

inline std::int64_t RealNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace sim::testing
