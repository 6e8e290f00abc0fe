#include "display_helper/restore/restore_attempt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include "display_helper/restore/tests/restore_attempt_test_support.h"
#include "display_helper/snapshots/device_exclusions.h"
#include "display_helper/snapshots/snapshot_capture.h"
#include "display_helper/snapshots/snapshot_files.h"
#include "display_helper/state/service_state.h"

namespace display_helper {
namespace {

using ::testing::_;
using testing::device;
using testing::mode;
namespace fs = std::filesystem;

// Snapshot files over a desk of two extended displays; the desk's own layout is the baseline and
// a "stream" layout is what the host left behind.
class RestoreAttempt : public testing::RestoreFixture {
 protected:
  RestoreAttempt() {
    two_extended_displays();
    platform = recording_platform();
    baseline = capture_display_snapshot(*state);
    applies_change_the_scene();
  }

  void stream_layout() { scene.modes["{a}"] = mode(1280, 720, 120, 1); }

  void write(const fs::path& path, const DisplaySnapshot& snapshot) {
    ASSERT_TRUE(write_snapshot_file(snapshot, path));
  }

  // A snapshot naming only a display that is not there: every attempt skips it as missing.
  DisplaySnapshot absent_display() const {
    DisplaySnapshot snapshot;
    snapshot.topology = {{"{z}"}};
    snapshot.modes = {{"{z}", mode(800, 600, 60, 1)}};
    snapshot.primary_device = "{z}";
    return snapshot;
  }

  bool attempt() {
    return attempt_restore(
        *state, platform, [this] { return cancelled; }, stop.get_token());
  }

  HelperPlatform platform;
  DisplaySnapshot baseline;
  bool cancelled{false};
  std::stop_source stop;
};

TEST_F(RestoreAttempt, ConfirmedCurrentSnapshotBecomesThePreviousOne) {
  write(state->current_snapshot_path, baseline);
  stream_layout();
  EXPECT_TRUE(attempt());
  EXPECT_EQ(scene.modes.at("{a}"), baseline.modes.at("{a}"));
  EXPECT_FALSE(fs::exists(state->current_snapshot_path));
  EXPECT_EQ(testing::read_file(state->previous_snapshot_path), snapshot_text(baseline));
  EXPECT_EQ(log.count("2|Session snapshot promotion (restore success) current->previous result=true"), 1u);
  EXPECT_EQ(log.count("2|Session restore (current) attempt #1: before_sig="), 1u);
  EXPECT_NE(log.text().find(", match=true"), std::string::npos);
  EXPECT_EQ(state->last_session_restore_ms.load(), clock->steady_ms());
}

TEST_F(RestoreAttempt, FailedCurrentIsDroppedWhenThePreviousAlreadyHolds) {
  auto unreachable = baseline;
  unreachable.modes["{a}"] = mode(640, 480, 60, 1);
  write(state->current_snapshot_path, unreachable);
  write(state->previous_snapshot_path, baseline);
  // The driver ignores mode changes: the current snapshot cannot be reached.
  ON_CALL(*display, setDisplayModesTemporarily(_)).WillByDefault(::testing::Return(false));
  EXPECT_TRUE(attempt());
  EXPECT_FALSE(fs::exists(state->current_snapshot_path));
  EXPECT_TRUE(fs::exists(state->previous_snapshot_path));
  EXPECT_EQ(log.count("2|Session restore (current) attempt #2: current_sig="), 1u);
  EXPECT_EQ(log.count("2|Session restore (previous): current state already matches baseline; skipping apply."), 1u);
  EXPECT_EQ(log.count("2|Session snapshot promotion"), 0u);
}

TEST_F(RestoreAttempt, GoldenMatchWithoutApplyStillClearsTheSessionFiles) {
  write(state->current_snapshot_path, absent_display());
  write(state->previous_snapshot_path, absent_display());
  write(state->golden_snapshot_path, baseline);
  EXPECT_CALL(*display, setTopology(_)).Times(0);
  EXPECT_TRUE(attempt());
  EXPECT_EQ(log.count("2|current snapshot skipped (missing devices): [{z}]"), 1u);
  EXPECT_EQ(log.count("2|previous snapshot skipped (missing devices): [{z}]"), 1u);
  EXPECT_EQ(log.count("2|Golden restore: current state already matches golden snapshot; skipping apply."), 1u);
  EXPECT_EQ(log.count("2|Golden restore confirmed without apply; clearing session restore snapshots."), 1u);
  EXPECT_EQ(log.count("2|Golden restore cleanup: removed current=true, previous=true"), 1u);
  EXPECT_FALSE(fs::exists(state->current_snapshot_path));
  EXPECT_FALSE(fs::exists(state->previous_snapshot_path));
  EXPECT_EQ(state->last_session_restore_ms.load(), 0);
}

TEST_F(RestoreAttempt, GoldenIsAppliedWhenTheStateDiffers) {
  write(state->golden_snapshot_path, baseline);
  stream_layout();
  EXPECT_TRUE(attempt());
  EXPECT_EQ(log.count("2|Golden restore attempt #1: before_sig="), 1u);
  EXPECT_EQ(log.count("2|Golden restore confirmed; clearing session restore snapshots."), 1u);
  EXPECT_EQ(log.count("2|Golden restore cleanup: removed current=false, previous=false"), 1u);
  EXPECT_EQ(calls.validations.load(), 1);
}

TEST_F(RestoreAttempt, GoldenWaitsOutTheGuardAfterASessionRestore) {
  write(state->golden_snapshot_path, baseline);
  stream_layout();
  // The guard is a minute, stated here as its number so that a changed constant shows.
  state->last_session_restore_ms = clock->steady_ms() - 59'999;
  EXPECT_FALSE(attempt());
  EXPECT_EQ(log.count("2|Skipping golden: recent session restore success guard active."), 1u);
  EXPECT_CALL(*display, setTopology(_)).Times(::testing::AtLeast(1));
  clock->sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(attempt());
}

// A layout without the display that is off now would be "restored" and end the helper, and the
// display would never come back: the snapshot waits for it, and stays on disk for later.
TEST_F(RestoreAttempt, SnapshotWithAnAbsentDisplayIsSkippedNotAppliedInPartAndKept) {
  write(state->current_snapshot_path, baseline);
  write(state->golden_snapshot_path, baseline);
  stream_layout();
  scene.devices.pop_back();  // {b} unplugged
  EXPECT_CALL(*display, setTopology(_)).Times(0);
  EXPECT_FALSE(attempt());
  EXPECT_EQ(log.count("2|current snapshot skipped (missing devices): [{b}]"), 1u);
  EXPECT_EQ(log.count("2|Golden snapshot skipped (missing devices): [{b}]"), 1u);
  EXPECT_EQ(testing::read_file(state->current_snapshot_path), snapshot_text(baseline));

  scene.devices.push_back(testing::device("{b}", true));
  EXPECT_CALL(*display, setTopology(_)).Times(::testing::AtLeast(1));
  EXPECT_TRUE(attempt());
  EXPECT_EQ(testing::read_file(state->previous_snapshot_path), snapshot_text(baseline));
}

TEST_F(RestoreAttempt, CurrentSkippedForAnAbsentDisplayIsKeptWhenThePreviousRestores) {
  auto with_third = baseline;
  with_third.topology.push_back({"{c}"});
  with_third.modes["{c}"] = mode(1280, 1024, 60, 1);
  write(state->current_snapshot_path, with_third);
  write(state->previous_snapshot_path, baseline);
  stream_layout();
  EXPECT_TRUE(attempt());
  EXPECT_EQ(log.count("2|current snapshot skipped (missing devices): [{c}]"), 1u);
  EXPECT_EQ(testing::read_file(state->current_snapshot_path), snapshot_text(with_third));
}

// Session and golden snapshots go through one check before anything is applied: Windows'
// validate-only answer for the topology, with the same line for each.
struct RefusedRow {
  const char* name;
  const char* file;  // display_session_current.json, display_session_previous.json, display_golden_restore.json
  const char* line;
};

class TopologyRefusedByWindows : public RestoreAttempt, public ::testing::WithParamInterface<RefusedRow> {};

TEST_P(TopologyRefusedByWindows, IsNotAppliedAndSaysSo) {
  platform = recording_platform(false);
  write(file(GetParam().file), baseline);
  stream_layout();
  EXPECT_CALL(*display, setTopology(_)).Times(0);
  EXPECT_CALL(*display, setDisplayModesTemporarily(_)).Times(0);
  EXPECT_FALSE(attempt());
  EXPECT_EQ(calls.validations.load(), 1);
  EXPECT_EQ(log.count(std::string("2|") + GetParam().line), 1u) << log.text();
}

INSTANTIATE_TEST_SUITE_P(Snapshots, TopologyRefusedByWindows,
                         ::testing::Values(RefusedRow{"Current", "display_session_current.json",
                                                      "current snapshot rejected due to invalid topology."},
                                           RefusedRow{"Previous", "display_session_previous.json",
                                                      "previous snapshot rejected due to invalid topology."},
                                           RefusedRow{"Golden", "display_golden_restore.json",
                                                      "Golden snapshot rejected due to invalid topology."}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RestoreAttempt, GoldenIdInAnotherLetterCaseIsNotPresent) {
  auto shouted = baseline;
  shouted.topology = {{"{A}"}, {"{b}"}};
  shouted.modes = {{"{A}", baseline.modes.at("{a}")}, {"{b}", baseline.modes.at("{b}")}};
  write(state->golden_snapshot_path, shouted);
  stream_layout();
  EXPECT_CALL(*display, setTopology(_)).Times(0);
  EXPECT_FALSE(attempt());
  EXPECT_EQ(log.count("2|Golden snapshot skipped (missing devices)"), 0u);
  EXPECT_EQ(log.count("2|Skipping golden: device not present: {A}"), 1u);
}

// Which displays are there is read whole or not at all: when the enumeration fails, the golden
// snapshot waits for the next attempt instead of being judged from what could be read.
TEST_F(RestoreAttempt, GoldenWaitsWhenThePresentDisplaysCannotBeRead) {
  scene.devices.push_back(device("{c}", false));
  auto golden = baseline;
  golden.topology = {{"{a}"}, {"{c}"}};
  golden.modes = {{"{a}", baseline.modes.at("{a}")}, {"{c}", mode(1920, 1080, 60, 1)}};
  golden.hdr_states = {{"{a}", velkor::HdrState::Disabled}, {"{c}", velkor::HdrState::Disabled}};
  golden.origins.reset();
  write(state->golden_snapshot_path, golden);
  std::atomic<bool> enumeration_fails{false};
  ON_CALL(*display, enumAvailableDevices(_)).WillByDefault([&](velkor::DeviceInfoDetail) {
    if (enumeration_fails) {
      throw std::runtime_error("the device list could not be read");
    }
    return scene.devices;
  });
  // From Windows' answer on, which displays are there can no longer be read.
  platform.validate_topology = [&](ServiceState&, const velkor::ActiveTopology&) {
    enumeration_fails = true;
    return true;
  };
  EXPECT_CALL(*display, setTopology(_)).Times(0);
  EXPECT_FALSE(attempt());
  EXPECT_EQ(log.count("2|Skipping golden: the displays present could not be read (the device list could not be "
                      "read); trying again at the next attempt."),
            1u)
      << log.text();
  EXPECT_EQ(log.count("2|Skipping golden: device not present"), 0u);
}

TEST_F(RestoreAttempt, GoldenFirstWhenTheHostAskedForIt) {
  state->always_restore_from_golden = true;
  write(state->current_snapshot_path, baseline);
  write(state->golden_snapshot_path, baseline);
  stream_layout();
  EXPECT_TRUE(attempt());
  EXPECT_EQ(log.count("2|Restore: using golden-first strategy (always_restore_from_golden=true)"), 1u);
  EXPECT_EQ(log.count("2|Golden restore confirmed; clearing session restore snapshots."), 1u);
  EXPECT_EQ(log.count("2|Session restore (current)"), 0u);
  EXPECT_FALSE(fs::exists(state->current_snapshot_path));
}

TEST_F(RestoreAttempt, DamagedCurrentFileDoesNotBlockThePreviousOne) {
  auto text = snapshot_text(baseline);
  const auto at = text.find("\"w\": ");
  ASSERT_NE(at, std::string::npos);
  text.replace(at, 9, "\"w\": x");
  testing::write_file(state->current_snapshot_path, text);
  write(state->previous_snapshot_path, baseline);
  stream_layout();
  EXPECT_TRUE(attempt());
  EXPECT_EQ(log.count("3|current snapshot could not be read"), 1u);
  EXPECT_EQ(log.count("2|Session restore (previous) attempt #1: before_sig="), 1u);
}

// What the attempts skip for good, and what they keep trying.
struct VerdictCase {
  const char* name;
  const char* text;  // null: no file
  std::vector<std::string> excluded;
  bool never_serves;
};

class NeverServes : public RestoreAttempt, public ::testing::WithParamInterface<VerdictCase> {};

TEST_P(NeverServes, JudgesTheFileAsItStands) {
  const auto& row = GetParam();
  if (row.text != nullptr) {
    testing::write_file(state->golden_snapshot_path, row.text);
  }
  set_snapshot_exclusions(*state, row.excluded);
  EXPECT_EQ(snapshot_can_never_serve(*state, state->golden_snapshot_path), row.never_serves);
  EXPECT_EQ(any_snapshot_could_serve(*state), row.text != nullptr && !row.never_serves);
}

constexpr const char* kTwoDisplays =
    R"({ "topology": [["{a}"],["{b}"]], "modes": { "{a}": { "w": 1920, "h": 1080, "num": 60, "den": 1 },)"
    R"( "{b}": { "w": 3840, "h": 2160, "num": 120, "den": 1 } }, "primary": "{a}" })";

INSTANTIATE_TEST_SUITE_P(
    Files, NeverServes,
    ::testing::Values(
        VerdictCase{"Missing", nullptr, {}, false}, VerdictCase{"Sound", kTwoDisplays, {}, false},
        // Absent or inactive displays come back; exclusions are the user's choice.
        VerdictCase{"OneOfTwoExcluded", kTwoDisplays, {"{b}"}, false},
        VerdictCase{"EveryDisplayExcluded", kTwoDisplays, {"{a}", " {B} "}, true},
        VerdictCase{"TextThatDoesNotRead", R"({ "topology": [["{a}"]], "modes": { "{a}": { "w": x } } })", {}, true},
        VerdictCase{"NoDisplayNamed", "{}", {}, true},
        VerdictCase{"NoModeForAnyDisplay", R"({ "topology": [["{a}"]], "modes": {} })", {}, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RestoreAttempt, GoldenThatCanNeverServeIsSkippedAndKept) {
  write(state->golden_snapshot_path, baseline);
  stream_layout();
  set_snapshot_exclusions(*state, {"{a}", "{b}"});
  EXPECT_CALL(*display, setTopology(_)).Times(0);
  EXPECT_FALSE(attempt());
  EXPECT_EQ(log.count("2|Golden snapshot can never serve as it stands; skipped and kept: "), 1u) << log.text();
  EXPECT_EQ(testing::read_file(state->golden_snapshot_path), snapshot_text(baseline));
}

TEST_F(RestoreAttempt, CancelledAttemptAppliesNothing) {
  write(state->current_snapshot_path, baseline);
  write(state->golden_snapshot_path, baseline);
  stream_layout();
  cancelled = true;
  EXPECT_CALL(*display, setTopology(_)).Times(0);
  EXPECT_FALSE(attempt());
  EXPECT_TRUE(fs::exists(state->current_snapshot_path));
}

TEST_F(RestoreAttempt, PromotionWithoutACurrentFileDoesNothing) {
  write(state->previous_snapshot_path, baseline);
  promote_session_snapshot(*state, "snapshot-only");
  EXPECT_EQ(log.count("2|Session snapshot promotion"), 0u);
  EXPECT_EQ(testing::read_file(state->previous_snapshot_path), snapshot_text(baseline));
}

// ---- Display origins ----

// The desk with its displays placed: {a} at the origin, {b} to its right. A stream moved {b}.
class RestoreOrigins : public RestoreAttempt {
 protected:
  RestoreOrigins() {
    scene.devices = {testing::placed("{a}", {0, 0}), testing::placed("{b}", {1920, 0})};
    baseline = capture_display_snapshot(*state);
    platform.without_stack_recovery = [this](const std::function<void()>& body) {
      recovery_off = true;
      body();
      recovery_off = false;
    };
    ON_CALL(*display, moveDisplaysToOrigins(_)).WillByDefault([this](const velkor::DisplayOriginMap& origins) {
      moves_without_recovery += recovery_off ? 1 : 0;
      if (!moves_hold) {
        return false;
      }
      for (auto& device : scene.devices) {
        if (const auto found = origins.find(device.device_id); found != origins.end()) {
          device.info->origin_point = found->second;
        }
      }
      return true;
    });
  }

  void stream_moved_b() { scene.devices[1].info->origin_point = {-1920, 0}; }

  bool recovery_off{false};
  int moves_without_recovery{0};
  bool moves_hold{true};
};

TEST_F(RestoreOrigins, DisplayMovedByTheStreamIsPutBackThroughTheMoveWithoutRecovery) {
  ASSERT_TRUE(baseline.origins.has_value());
  write(state->current_snapshot_path, baseline);
  stream_moved_b();
  EXPECT_TRUE(attempt());
  EXPECT_EQ(scene.devices[1].info->origin_point, (velkor::Point{1920, 0}));
  EXPECT_EQ(moves_without_recovery, 1);
  EXPECT_EQ(log.count("2|Session restore (current) attempt #1: before_sig="), 1u);
}

TEST_F(RestoreOrigins, GoldenPutsTheOriginsBackToo) {
  write(state->golden_snapshot_path, baseline);
  stream_moved_b();
  EXPECT_TRUE(attempt());
  EXPECT_EQ(scene.devices[1].info->origin_point, (velkor::Point{1920, 0}));
  EXPECT_EQ(moves_without_recovery, 1);
}

// Everything else is back, but a display that does not return to its place is no restore.
TEST_F(RestoreOrigins, AnOriginThatDoesNotHoldIsNoRestore) {
  write(state->current_snapshot_path, baseline);
  stream_moved_b();
  moves_hold = false;
  EXPECT_FALSE(attempt());
  EXPECT_EQ(moves_without_recovery, 2);
  EXPECT_EQ(log.count(", match=true"), 0u);
  EXPECT_TRUE(fs::exists(state->current_snapshot_path));
}

// A snapshot from before origins were kept restores as it always did, wherever the displays stand.
TEST_F(RestoreOrigins, ASnapshotWithoutOriginsIgnoresThem) {
  auto old = baseline;
  old.origins.reset();
  write(state->current_snapshot_path, old);
  stream_moved_b();
  EXPECT_TRUE(attempt());
  EXPECT_EQ(log.count("2|Session restore (current): current state already matches baseline; skipping apply."), 1u);
  EXPECT_EQ(moves_without_recovery, 0);
}

// ---- The pause between the two applies ----

struct RetryPauseRow {
  const char* name;
  bool golden;
};

class RetryPause : public RestoreAttempt, public ::testing::WithParamInterface<RetryPauseRow> {};

// The first apply does not take; 700 ms later, in 50 ms slices, the state is checked and the
// snapshot applied once more.
TEST_P(RetryPause, LastsSevenHundredMillisecondsInFiftyMillisecondSlices) {
  write(GetParam().golden ? state->golden_snapshot_path : state->current_snapshot_path, baseline);
  stream_layout();
  int mode_sets = 0;
  ON_CALL(*display, setDisplayModesTemporarily(_)).WillByDefault([&](const velkor::DeviceDisplayModeMap& modes) {
    if (++mode_sets > 1) {
      for (const auto& [id, value] : modes) {
        scene.modes[id] = value;
      }
    }
    return true;
  });
  std::vector<std::int64_t> sleeps;
  std::int64_t last = clock->steady_ms();
  clock->on_sleep = [&] {
    sleeps.push_back(clock->steady_ms() - last);
    last = clock->steady_ms();
  };
  EXPECT_TRUE(attempt());
  EXPECT_EQ(mode_sets, 2);
  // Everything else sleeps its 150 ms polls; the pause is the one run of short slices.
  std::vector<std::int64_t> short_slices;
  for (const auto slept : sleeps) {
    if (slept != 150) {
      short_slices.push_back(slept);
    }
  }
  EXPECT_EQ(short_slices, std::vector<std::int64_t>(14, 50));
}

INSTANTIATE_TEST_SUITE_P(Snapshots, RetryPause,
                         ::testing::Values(RetryPauseRow{"Session", false}, RetryPauseRow{"Golden", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace display_helper
