/*
 * Pins down when a scope guard runs its callable: once on leaving the scope while armed, not at
 * all after disarming, and also while an exception unwinds the stack. The captured locals outlive
 * the guards, so the outcome is read after each guard is gone.
 */
#include "display_settings/manager/scope_exit.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace velkor {
namespace {

TEST(velkor_manager_scope_exit, RunsOnceWhenLeftWhileArmed) {
  int runs{0};
  {
    ScopeExit guard{[&]() { ++runs; }};
    EXPECT_TRUE(guard.isActive());
    EXPECT_EQ(runs, 0);
  }
  EXPECT_EQ(runs, 1);
}

TEST(velkor_manager_scope_exit, DisarmedDoesNotRunAndCanBeArmedAgain) {
  int runs{0};
  {
    ScopeExit guard{[&]() { ++runs; }};
    guard.disarm();
  }
  EXPECT_EQ(runs, 0);
  {
    ScopeExit guard{[&]() { ++runs; }, false};
    guard.setActive(true);
  }
  EXPECT_EQ(runs, 1);
}

TEST(velkor_manager_scope_exit, RunsDuringUnwindingInReverseOrder) {
  std::string order;
  try {
    // Destruction runs opposite to construction, so 2 is appended before 1, and the handler adds c
    // last.
    ScopeExit first{[&]() { order += "1"; }};
    ScopeExit second{[&]() { order += "2"; }};
    throw std::runtime_error("leave");
  } catch (const std::runtime_error&) {
    order += "c";
  }
  EXPECT_EQ(order, "21c");
}

TEST(velkor_manager_scope_exit, ThrowingCallableOnNormalExitRunsOnlyOnce) {
  int runs{0};
  const auto leave{[&]() {
    ScopeExit guard{[&]() {
      ++runs;
      throw std::runtime_error("undo failed");
    }};
  }};
  EXPECT_THROW(leave(), std::runtime_error);
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace velkor
