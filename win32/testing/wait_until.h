#pragma once

// The one way a test waits for what another thread or process does: poll the condition against a
// steady-clock deadline that holds on a loaded machine, never sleep a fixed time and hope.

#include <chrono>
#include <thread>

namespace win32::testing {

inline constexpr std::chrono::milliseconds kPatientWait{20000};

// True as soon as `condition` holds; false once `limit` has passed without it (checked once more
// at the deadline, so a condition that came true just then still counts).
template <typename Condition>
bool wait_until(Condition condition, std::chrono::milliseconds limit = kPatientWait) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return condition();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace win32::testing
