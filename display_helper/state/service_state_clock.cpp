/*
 * Reads the monotonic clock in whole milliseconds and really blocks the calling thread; the class
 * forwards to the free function, so both share one time base.
 */
#include "display_helper/state/service_state_clock.h"

#include <thread>

namespace display_helper {

std::int64_t real_steady_ms() {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
  return static_cast<std::int64_t>(ns.count() / 1'000'000);
}

std::int64_t SteadyServiceClock::steady_ms() const { return real_steady_ms(); }

void SteadyServiceClock::sleep_for(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

}  // namespace display_helper
