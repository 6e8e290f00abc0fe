/*
 * Keeps the choice in a thread-local variable, which the guard saves, replaces and restores.
 */
#include "display_settings/windows/display_stack_recovery.h"

namespace velkor {

namespace {
thread_local DisplayStackRecoveryBehavior t_behavior = DisplayStackRecoveryBehavior::Attempt;
}  // namespace

DisplayStackRecoveryBehavior getDisplayStackRecoveryBehavior() { return t_behavior; }

void setDisplayStackRecoveryBehavior(DisplayStackRecoveryBehavior behavior) { t_behavior = behavior; }

// The old value is saved in the initializer list, before the body overwrites it; the destructor
// then restores it on the same thread, also when an exception leaves the scope.
ScopedDisplayStackRecoveryBehavior::ScopedDisplayStackRecoveryBehavior(DisplayStackRecoveryBehavior behavior)
    : saved_(getDisplayStackRecoveryBehavior()) {
  setDisplayStackRecoveryBehavior(behavior);
}

ScopedDisplayStackRecoveryBehavior::~ScopedDisplayStackRecoveryBehavior() { setDisplayStackRecoveryBehavior(saved_); }

}  // namespace velkor
