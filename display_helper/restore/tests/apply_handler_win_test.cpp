#include "display_helper/restore/apply_handler_win.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <windows.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "display_helper/restore/apply_handler.h"
#include "display_helper/restore/post_apply.h"
#include "display_helper/restore/restore_attempt.h"
#include "display_helper/snapshots/snapshot_capture.h"
#include "display_helper/snapshots/tests/snapshot_test_support.h"
#include "display_helper/state/display_stack.h"
#include "display_helper/state/service_state.h"
#include "display_settings/testing/simulated_machines.h"

namespace display_helper {
namespace {

using velkor::testing::simDeviceId;

// The helper's state over the real display device and settings manager, driving a simulated
// machine of two extended displays.
class SimulatedDesk : public ::testing::Test {
 protected:
  SimulatedDesk() {
    machine = velkor::testing::makeExtendedMachine(2);
    clock = std::make_shared<testing::FakeClock>();
    state = std::make_unique<ServiceState>([sim = machine] { return build_display_stack(sim); }, clock);
    state->golden_snapshot_path = folder.path() / "display_golden_restore.json";
    state->current_snapshot_path = folder.path() / "display_session_current.json";
    state->previous_snapshot_path = folder.path() / "display_session_previous.json";
    state->restore_record_path = folder.path() / "display_restore_owed.json";
    platform = make_windows_helper_platform();
    platform.create_restore_task = [] { return true; };
    platform.refresh_shell = [this] { ++refreshes; };
  }
  ~SimulatedDesk() override { state.reset(); }

  // Keeps the recorded calls that carry SDC_VALIDATE, in call order, so calls that apply a
  // configuration do not disturb the comparison.
  [[nodiscard]] std::vector<UINT32> validate_flags() const {
    std::vector<UINT32> flags;
    for (const auto value : machine->setDisplayConfigFlags()) {
      if ((value & SDC_VALIDATE) != 0) {
        flags.push_back(value);
      }
    }
    return flags;
  }

  std::shared_ptr<velkor::testing::SimulatedDisplayMachine> machine;
  std::shared_ptr<testing::FakeClock> clock;
  testing::TempFolder folder;
  std::unique_ptr<ServiceState> state;
  HelperPlatform platform;
  int refreshes{0};
  platf::dxgi::testing::LogCapture log;
};

// Each inner list of topology is one group of cloned displays. A failing_flags of 0 injects no
// failure, and calls holds the validation flags expected, in order.
struct ValidateCase {
  const char* name;
  std::vector<std::vector<std::string>> topology;
  UINT32 failing_flags;
  LONG failing_code;
  bool accepted;
  std::vector<UINT32> calls;
};

// SimulatedDesk already derives from ::testing::Test, so the parameter comes through
// WithParamInterface; TestWithParam would bring in a second Test base.
class TopologyValidation : public SimulatedDesk, public ::testing::WithParamInterface<ValidateCase> {};

TEST_P(TopologyValidation, AsksWindowsWithoutChangingTheScreen) {
  const auto& row = GetParam();
  if (row.failing_flags != 0) {
    machine->failSetDisplayConfigWithFlags(row.failing_flags, row.failing_code);
  }
  EXPECT_EQ(validate_topology(*state, row.topology), row.accepted);
  // Compares count and order too: an empty list proves the topology was rejected before Windows
  // was asked.
  EXPECT_EQ(validate_flags(), row.calls);
  EXPECT_EQ(machine->activeDisplays(), (std::set<std::size_t>{0, 1}));
}

// The injected failure matches one flag value. In GeneralFailureOnRememberedLayoutRetries the
// 0xA050 call fails with ERROR_GEN_FAILURE and the 0x8060 call still succeeds, so the topology is
// accepted after two calls. OtherRefusalIsFinal fails the same first call with a different code,
// and no second call follows.
INSTANTIATE_TEST_SUITE_P(
    Topologies, TopologyValidation,
    ::testing::Values(
        ValidateCase{"RememberedLayout", {{simDeviceId(0)}, {simDeviceId(1)}}, 0, 0, true, {0xA050}},
        // Windows remembers no layout for a new topology and answers ERROR_BAD_CONFIGURATION, as
        // documented; the same paths pass as a full configuration. Some drivers answer
        // ERROR_GEN_FAILURE instead, also to a remembered layout.
        ValidateCase{"NewTopologyFallsBackToFullConfiguration", {{simDeviceId(1)}}, 0, 0, true, {0xA050, 0x8060}},
        ValidateCase{
            "ClonedFallsBackToFullConfiguration", {{simDeviceId(0), simDeviceId(1)}}, 0, 0, true, {0xA050, 0x8060}},
        ValidateCase{"GeneralFailureOnRememberedLayoutRetries",
                     {{simDeviceId(0)}, {simDeviceId(1)}},
                     0xA050,
                     ERROR_GEN_FAILURE,
                     true,
                     {0xA050, 0x8060}},
        ValidateCase{"OtherRefusalIsFinal", {{simDeviceId(0)}}, 0xA050, ERROR_INVALID_PARAMETER, false, {0xA050}},
        ValidateCase{"UnknownDeviceAsksNothing", {{"{not-there}"}}, 0, 0, false, {}},
        ValidateCase{"DuplicateIdsAsksNothing", {{simDeviceId(0)}, {simDeviceId(0)}}, 0, 0, false, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimulatedDesk, RefusalIsLoggedWithItsCode) {
  machine->failSetDisplayConfigWithFlags(0xA050, ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(validate_topology(*state, {{simDeviceId(0)}}));
  EXPECT_EQ(log.count("3|Topology validation failed: 87"), 1u);
}

TEST_F(SimulatedDesk, ApplyMakesTheDisplayTheOnlyOneAndVerifiesIt) {
  std::string error;
  // The device id is spliced between raw string pieces without JSON escaping, so it must not
  // contain quotes or backslashes.
  const std::string payload = R"({"device_id":")" + simDeviceId(1) +
                              R"(","device_prep":"EnsureOnlyDisplay","hdr_state":null,)"
                              R"("refresh_rate":{"type":"rational","value":{"numerator":60,"denominator":1}},)"
                              R"("resolution":{"width":2560,"height":1440}})";
  EXPECT_TRUE(handle_apply(*state, platform, payload, error)) << error;
  // Background work started by the apply is finished before the assertions, so nothing changes the
  // machine while it is being read.
  join_post_apply(*state);
  state->stop_delayed_reapply();
  EXPECT_EQ(machine->activeDisplays(), std::set<std::size_t>{1});
  EXPECT_EQ(log.count("3|Display helper: verification attempt"), 0u);
  EXPECT_EQ(log.count("2|ApplySettings result: 0"), 1u);
  EXPECT_TRUE(state->display_control->getCurrentDisplayModes({simDeviceId(1)}).at(simDeviceId(1)).resolution ==
              (velkor::Resolution{2560, 1440}));
}

TEST_F(SimulatedDesk, GoldenSnapshotBringsBackTheDeskAfterAnApply) {
  // Has to be saved while both displays are active, since this is the layout the restore is
  // expected to bring back.
  ASSERT_TRUE(save_display_snapshot(*state, state->golden_snapshot_path));
  std::string error;
  const std::string payload = R"({"device_id":")" + simDeviceId(0) +
                              R"(","device_prep":"EnsureOnlyDisplay","hdr_state":null,"refresh_rate":null,)"
                              R"("resolution":{"width":2560,"height":1440}})";
  ASSERT_TRUE(handle_apply(*state, platform, payload, error)) << error;
  join_post_apply(*state);
  state->stop_delayed_reapply();
  // Without this check the restore could pass trivially on a desk that had never changed.
  ASSERT_EQ(machine->activeDisplays(), std::set<std::size_t>{0});

  // The stop source is never signalled and the predicate stays false, so neither changes during
  // the attempt.
  std::stop_source stop;
  EXPECT_TRUE(attempt_restore(
      *state, platform, [] { return false; }, stop.get_token()));
  EXPECT_EQ(machine->activeDisplays(), (std::set<std::size_t>{0, 1}));
  EXPECT_EQ(log.count("2|Golden restore confirmed; clearing session restore snapshots."), 1u);
}

}  // namespace
}  // namespace display_helper
