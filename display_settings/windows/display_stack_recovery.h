#pragma once

// Whether a failed topology apply may reset the display stack. The choice belongs to the calling
// thread, so a worker that applies under Skip leaves every other thread with its own choice.

#include <cstdint>

namespace velkor {

enum class DisplayStackRecoveryBehavior : std::int32_t {
  Attempt = 0,  ///< A failed topology apply runs the recovery and one more apply.
  Skip = 1,     ///< The failure is returned as it is.
};

/// The calling thread's behaviour; every new thread starts with Attempt.
[[nodiscard]] DisplayStackRecoveryBehavior getDisplayStackRecoveryBehavior();

/// Sets the calling thread's behaviour.
void setDisplayStackRecoveryBehavior(DisplayStackRecoveryBehavior behavior);

/// Sets the calling thread's behaviour for the lifetime of a scope and puts back what it found.
/// Guards nest; they must end in reverse order, which scopes give.
class ScopedDisplayStackRecoveryBehavior {
 public:
  explicit ScopedDisplayStackRecoveryBehavior(DisplayStackRecoveryBehavior behavior);
  ~ScopedDisplayStackRecoveryBehavior();

  ScopedDisplayStackRecoveryBehavior(const ScopedDisplayStackRecoveryBehavior&) = delete;
  ScopedDisplayStackRecoveryBehavior& operator=(const ScopedDisplayStackRecoveryBehavior&) = delete;
  ScopedDisplayStackRecoveryBehavior(ScopedDisplayStackRecoveryBehavior&&) = delete;
  ScopedDisplayStackRecoveryBehavior& operator=(ScopedDisplayStackRecoveryBehavior&&) = delete;

 private:
  DisplayStackRecoveryBehavior saved_;
};

}  // namespace velkor
