#include "display_helper/state/service_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "ipc/testing/pipes_test_log.h"
#include "win32/testing/wait_until.h"

namespace display_helper {
namespace {

// A settings manager that only has to exist: the stack tests look at who owns what.
class InertSettingsManager final : public velkor::SettingsManagerInterface {
 public:
  velkor::EnumeratedDeviceList enumAvailableDevices() override { return {}; }
  std::string getDisplayName(const std::string&) override { return {}; }
  velkor::ApplySettingsResult applySettings(const velkor::SingleDisplayConfiguration&) override {
    return velkor::ApplySettingsResult::Ok;
  }
  velkor::RevertSettingsResult revertSettings() override { return velkor::RevertSettingsResult::Ok; }
  bool resetPersistence() override { return true; }
};

// Remembers nothing: changes report success and queries give fixed or empty answers, so isPrimary
// stays false even after setAsPrimary. That is enough here, because building the stack only tests
// the pointer.
class InertDevice final : public velkor::WinDisplayDeviceInterface {
 public:
  bool isApiAccessAvailable() const override { return true; }
  velkor::EnumeratedDeviceList enumAvailableDevices(velkor::DeviceInfoDetail) const override { return {}; }
  std::string getDisplayName(const std::string&) const override { return {}; }
  velkor::ActiveTopology getCurrentTopology() const override { return {}; }
  bool isTopologyValid(const velkor::ActiveTopology&) const override { return true; }
  bool isSameTopology(const velkor::ActiveTopology&, const velkor::ActiveTopology&) const override { return true; }
  bool setTopology(const velkor::ActiveTopology&) override { return true; }
  velkor::DeviceDisplayModeMap getCurrentDisplayModes(const velkor::DeviceIdSet&) const override { return {}; }
  bool setDisplayModes(const velkor::DeviceDisplayModeMap&) override { return true; }
  bool setDisplayModesTemporarily(const velkor::DeviceDisplayModeMap&) override { return true; }
  bool setDisplayModesDirect(const velkor::DeviceDisplayModeMap&) override { return true; }
  bool restoreFromWindowsDatabase() override { return true; }
  bool moveDisplayToOrigin(const std::string&, const velkor::Point&) override { return true; }
  bool moveDisplaysToOrigins(const velkor::DisplayOriginMap&) override { return true; }
  bool isPrimary(const std::string&) const override { return false; }
  bool setAsPrimary(const std::string&) override { return true; }
  velkor::HdrStateMap getCurrentHdrStates(const velkor::DeviceIdSet&) const override { return {}; }
  bool setHdrStates(const velkor::HdrStateMap&) override { return true; }
};

// Leaves api_layer null, which still counts as a complete stack: init_display_stack insists only
// on the two objects set here.
DisplayStack inert_stack() {
  DisplayStack stack;
  stack.display_control = std::make_shared<InertDevice>();
  stack.settings_manager = std::make_unique<InertSettingsManager>();
  return stack;
}

// The text after the bar repeats the message logged by init_display_stack, so the two must change
// together.
constexpr const char* kFailureLine = "4|Display helper: failed to initialize display controller stack.";

// The default factory is empty, yet the stack starts as NotBuilt and not as Failed, because the
// constructor does not try to build it.
TEST(ServiceStateConstruction, StartsWithTheDocumentedValues) {
  ServiceState state;
  EXPECT_EQ(state.next_connection_epoch.load(), 1u);
  EXPECT_EQ(state.connection_epoch.load(), 0u);
  EXPECT_EQ(state.restore.phase(), RestorePhase::idle);
  EXPECT_FALSE(state.restore.owed());
  EXPECT_EQ(state.display_stack_state.load(), DisplayStackState::NotBuilt);
  EXPECT_EQ(state.running_flag, nullptr);
  EXPECT_FALSE(state.has_last_applied_config());
  EXPECT_TRUE(state.message_queue.empty());
  EXPECT_FALSE(state.display_control);
}

TEST(ServiceStateStack, ConcurrentFirstCallsBuildOnceAndAgree) {
  std::atomic<int> builds{0};
  ServiceState state([&] {
    ++builds;
    // Widen the window in which the other callers arrive during the build.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return inert_stack();
  });
  // -1 tells a caller that never wrote its answer from one that was told false (0). Each thread
  // writes its own element, so the vector needs no lock.
  std::vector<int> answers(8, -1);
  {
    // Leaving this scope destroys the jthreads and so joins them, which makes the answers complete
    // before they are read below.
    std::vector<std::jthread> callers;
    for (std::size_t i = 0; i < answers.size(); ++i) {
      callers.emplace_back([&, i] { answers[i] = state.display_stack_ready() ? 1 : 0; });
    }
  }
  EXPECT_EQ(builds.load(), 1);
  for (int answer : answers) {
    EXPECT_EQ(answer, 1);
  }
  EXPECT_TRUE(state.display_control);
  EXPECT_TRUE(state.settings_manager);
}

struct FailureCase {
  std::string name;
  DisplayStackFactory factory;
};

class ServiceStateStackFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ServiceStateStackFailure, LogsOnceAndNeverRetries) {
  platf::dxgi::testing::LogCapture log;
  std::atomic<int> calls{0};
  auto inner = GetParam().factory;
  DisplayStackFactory counted;
  // An empty factory must stay empty. Wrapped in the counting lambda it would look present to
  // init_display_stack, and the case would fail on the call instead of on the missing factory.
  if (inner) {
    counted = [&calls, inner] {
      ++calls;
      return inner();
    };
  }
  ServiceState state(counted);
  EXPECT_FALSE(state.display_stack_ready());
  EXPECT_FALSE(state.display_stack_ready());
  EXPECT_FALSE(state.display_stack_ready());
  EXPECT_EQ(state.display_stack_state.load(), DisplayStackState::Failed);
  // One call for the cases with a factory, none for NoFactory, which fails before anything could
  // be called.
  EXPECT_LE(calls.load(), 1);
  // The second and third calls return at the Failed check, so they add no log line.
  EXPECT_EQ(log.count(kFailureLine), 1u);
  EXPECT_FALSE(state.display_control);
  EXPECT_FALSE(state.settings_manager);
  EXPECT_FALSE(state.api_layer);
}

// The cases reach the same catch block by different ways: a standard exception, a thrown int that
// only a catch-all handles, a stack refused by the completeness check, and no factory at all.
INSTANTIATE_TEST_SUITE_P(Builds, ServiceStateStackFailure,
                         ::testing::Values(FailureCase{"LayerThrows",
                                                       []() -> DisplayStack { throw std::runtime_error("no layer"); }},
                                           FailureCase{"ThrowsNonStandard", []() -> DisplayStack { throw 42; }},
                                           FailureCase{"ManagerMissing",
                                                       [] {
                                                         auto stack = inert_stack();
                                                         // display_control stays set in this stack. The test
                                                         // still expects the state's own pointer to be empty,
                                                         // which holds because the check comes before any
                                                         // pointer is moved into the state.
                                                         stack.settings_manager.reset();
                                                         return stack;
                                                       }},
                                           FailureCase{"NoFactory", DisplayStackFactory{}}),
                         [](const auto& info) { return info.param.name; });

TEST(ServiceStateDestruction, StopsAndJoinsWorkerThreads) {
  // Both flags are declared outside the inner scope because the threads write them while the state
  // is being destroyed.
  std::atomic<bool> restore_saw_stop{false};
  std::atomic<bool> post_apply_saw_stop{false};
  {
    ServiceState state;
    // A restore that paused after its window: the loop waits for an event.
    const auto generation = state.restore.arm({}, 0).generation;
    // Arming leaves a wake-up pending; unless it is taken here, pause would answer woken instead
    // of paused.
    state.restore.take_wake(generation);
    // The restore was armed at time 0, so one millisecond past kPrimaryWindowMs its window has run
    // out and the loop may pause.
    state.restore.plan_wait(generation, kPrimaryWindowMs + 1);
    ASSERT_EQ(state.restore.pause(generation), PauseOutcome::paused);
    state.restore_poll_thread = std::jthread([&state, &restore_saw_stop, generation](std::stop_token stop) {
      // Bounded by the test time-out; the destructor's wake-up must end it long before.
      const auto outcome = state.restore.wait_while_paused(generation, stop, std::chrono::seconds(30));
      // Both halves are needed: a plain cancel of the restore also gives cancelled, while
      // stop_requested shows that the destructor asked this thread to end.
      restore_saw_stop = outcome == PausedWait::cancelled && stop.stop_requested();
    });
    // jthread passes its own stop token to a callable that takes one. If the wait runs out
    // instead, the token is still unstopped and the flag stays false, so the test fails.
    state.post_apply_thread = std::jthread([&](const std::stop_token& stop) {
      win32::testing::wait_until([&] { return stop.stop_requested(); }, std::chrono::seconds(30));
      post_apply_saw_stop = stop.stop_requested();
    });
  }
  // The destructor has joined both threads by now, so their writes are finished.
  EXPECT_TRUE(restore_saw_stop.load());
  EXPECT_TRUE(post_apply_saw_stop.load());
}

// Time that moves only when the test moves it.
class HandClock final : public ServiceClock {
 public:
  [[nodiscard]] std::int64_t steady_ms() const override { return now_.load(); }
  // Returns at once and moves the time on by the length of the sleep.
  void sleep_for(std::chrono::milliseconds duration) override { now_ += duration.count(); }
  void advance(std::int64_t ms) { now_ += ms; }

 private:
  std::atomic<std::int64_t> now_{1'000'000};
};

struct StackUseRow {
  const char* name;
  ServiceState::StackAccess access;
  bool own;  // while held and for the echo window after
};

class StackUseMarking : public ::testing::TestWithParam<StackUseRow> {};

// Only a change of the displays has an echo of its own. Were reads marked, every capture would
// hide real display events for two seconds, and the helper's own applies would count as events.
TEST_P(StackUseMarking, OnlyAChangeIsTheHelpersOwnWhileHeldAndForTheEchoWindow) {
  const auto clock = std::make_shared<HandClock>();
  // No factory is needed: use_display_stack takes the lock and sets the mark without building or
  // calling the stack.
  ServiceState state({}, clock);
  EXPECT_FALSE(state.display_change_is_own());
  {
    // The use must have a name to last until the end of the scope; an unnamed one would be
    // released within its own statement.
    const auto use = state.use_display_stack(GetParam().access);
    EXPECT_EQ(state.display_change_is_own(), GetParam().own);
    // 5000 ms is longer than the echo window, so a window counted from the start of the change
    // would have closed already. The mark holds through the counter, and the window starts at
    // release.
    clock->advance(5000);  // however long the change takes
    EXPECT_EQ(state.display_change_is_own(), GetParam().own);
  }
  EXPECT_EQ(state.display_change_is_own(), GetParam().own);
  // The change was released at 1,005,000, so its deadline is 1,007,000. This step reaches
  // 1,006,999, the last millisecond that still counts as the helper's own.
  clock->advance(kOwnDisplayChangeEchoMs - 1);
  EXPECT_EQ(state.display_change_is_own(), GetParam().own);
  // At 1,007,000 the time is no longer below the deadline, so the mark ends. For the read row the
  // deadline was never set and every answer is false.
  clock->advance(1);
  EXPECT_FALSE(state.display_change_is_own());
}

INSTANTIATE_TEST_SUITE_P(Accesses, StackUseMarking,
                         ::testing::Values(StackUseRow{"Read", ServiceState::StackAccess::read, false},
                                           StackUseRow{"Change", ServiceState::StackAccess::change, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ServiceStateLastApplied, PresenceFollowsTheStoredConfiguration) {
  ServiceState state;
  velkor::SingleDisplayConfiguration config;
  config.device_id = "{abc}";
  state.set_last_applied_config(config);
  EXPECT_TRUE(state.has_last_applied_config());
  ASSERT_TRUE(state.last_applied_config_copy().has_value());
  EXPECT_EQ(state.last_applied_config_copy()->device_id, "{abc}");
  // Storing nullopt is how the configuration is cleared; there is no separate call for it.
  state.set_last_applied_config(std::nullopt);
  EXPECT_FALSE(state.has_last_applied_config());
}

}  // namespace
}  // namespace display_helper
