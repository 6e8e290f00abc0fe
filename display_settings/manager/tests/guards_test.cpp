#include "display_settings/manager/settings_guards.h"

#include "display_settings/testing/log_capture.h"
#include "display_settings/testing/mock_win_display_device.h"
#include "manager_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

namespace velkor {
namespace {

using manager_test::Machine;
using ::testing::_;
using ::testing::InSequence;
using ::testing::Invoke;
using testing::LogCapture;
using testing::MockWinDisplayDevice;
using ::testing::Return;
using ::testing::StrictMock;
using namespace std::chrono_literals;

DisplayMode mode(std::uint32_t width, std::uint32_t height) { return manager_test::mode(width, height, 60); }

// A display unplugged from the model: no longer available, and out of its group.
void gone(Machine& machine, const std::string& id) {
  machine.available.erase(std::remove(machine.available.begin(), machine.available.end(), id), machine.available.end());
  for (auto& group : machine.topology) {
    group.erase(std::remove(group.begin(), group.end(), id), group.end());
  }
  machine.topology.erase(
      std::remove_if(machine.topology.begin(), machine.topology.end(), [](const auto& group) { return group.empty(); }),
      machine.topology.end());
}

// The guards over the model of a machine (manager_fixture.h): the reads answer from it, the
// changes are expected by the test. The settle before a retry costs nothing and can let a display
// come back.
class velkor_manager_guard : public manager_test::ManagerFixture {
 protected:
  win_utils::Sleeper settle() {
    return [this](std::chrono::milliseconds delay) {
      settles.push_back(delay);
      if (after_settle) {
        after_settle();
      }
    };
  }
  bool loggedNotRestored(const std::string& what, const DeviceIdSet& ids) const {
    return log.contains(Logger::LogLevel::Error,
                        "Could not restore the " + what + " of: " + toJson(ids, compactJsonIndent));
  }

  std::function<void()> after_settle;
};

TEST_F(velkor_manager_guard, EachCallableRestoresItsOwnValueEveryTimeItRuns) {
  const ActiveTopology topology{{"A"}, {"B"}};
  const DeviceDisplayModeMap modes{{"A", mode(800, 600)}};
  const HdrStateMap states{{"A", HdrState::Enabled}, {"B", std::nullopt}};

  auto topology_fn{win_utils::topologyGuardFn(*device, topology, settle())};
  auto modes_fn{win_utils::modeGuardFn(*device, modes, settle())};
  auto primary_fn{win_utils::primaryGuardFn(*device, std::string{"B"}, settle())};
  auto hdr_fn{win_utils::hdrStateGuardFn(*device, states, settle())};

  // Building changed nothing; each invocation applies again. Modes go back without touching
  // the Windows display database; a display without an HDR state is left alone.
  EXPECT_CALL(*device, setTopology(topology)).Times(2).WillRepeatedly(setsTopology());
  EXPECT_CALL(*device, setDisplayModesTemporarily(modes)).Times(2).WillRepeatedly(setsModes());
  EXPECT_CALL(*device, setAsPrimary("B")).Times(2).WillRepeatedly(setsPrimary());
  EXPECT_CALL(*device, setHdrStates(HdrStateMap{{"A", HdrState::Enabled}})).Times(2).WillRepeatedly(setsHdr());
  for (int round = 0; round < 2; ++round) {
    topology_fn();
    modes_fn();
    primary_fn();
    hdr_fn();
  }
  EXPECT_TRUE(settles.empty());
}

TEST_F(velkor_manager_guard, TopologyFormsReadTheValueFirst) {
  const ActiveTopology topology{{"B"}, {"A"}};
  auto modes_fn{win_utils::modeGuardFn(*device, topology, settle())};
  auto hdr_fn{win_utils::hdrStateGuardFn(*device, topology, settle())};
  auto primary_fn{win_utils::primaryGuardFn(*device, topology, settle())};
  const auto before{machine};
  machine.modes["A"] = mode(640, 480);
  machine.hdr["A"] = HdrState::Enabled;
  machine.primary = "B";

  EXPECT_CALL(*device, setDisplayModesTemporarily(Machine::pick(before.modes, {"A", "B"}))).WillOnce(setsModes());
  EXPECT_CALL(*device, setHdrStates(HdrStateMap{{"A", HdrState::Disabled}})).WillOnce(setsHdr());
  EXPECT_CALL(*device, setAsPrimary("A")).WillOnce(setsPrimary());
  modes_fn();
  hdr_fn();
  primary_fn();
}

// A primary display that cannot be found is not asked for: the failure names the empty id.
TEST_F(velkor_manager_guard, GuardWithoutAPrimaryLogsTheEmptyId) {
  machine.primary = "Z";
  auto primary_fn{win_utils::primaryGuardFn(*device, ActiveTopology{{"A"}}, settle())};
  primary_fn();
  EXPECT_TRUE(log.contains(Logger::LogLevel::Error,
                           "failed to revert primary device in primaryGuardFn! Used the following device id:\n\"\""));
  EXPECT_TRUE(loggedNotRestored("primary display", {""}));
  EXPECT_EQ(settles, (std::vector<std::chrono::milliseconds>{win_utils::kRestoreSettleDelay}));
}

// Putting the primary display back moves every desktop: a display of the layout that is missing
// keeps a place that no longer fits, so it is named even though the primary display is back.
TEST_F(velkor_manager_guard, PrimaryPutBackWithoutADisplayOfItsLayoutNamesThatDisplay) {
  machine.topology = {{"A"}, {"B"}, {"C"}};
  machine.primary = "C";
  gone(machine, "B");
  EXPECT_CALL(*device, setAsPrimary("A")).WillOnce(setsPrimary());
  win_utils::primaryGuardFn(*device, std::string{"A"}, DeviceIdSet{"A", "B", "C"}, settle())();
  EXPECT_EQ(machine.primary, "A");
  EXPECT_TRUE(loggedNotRestored("primary display", {"B"}));
  EXPECT_EQ(settles.size(), 1u);
}

// C, turned on by the apply, drops off while Windows sets the topology without it, so nothing
// seems left to do; just after the topology is read back, C returns as it was when it went:
// turned on. The last read shows it, and the topology is set once more after the settle.
TEST_F(velkor_manager_guard, TopologyWithADisplayBackOnAfterTheSetIsSetOnceMore) {
  machine.topology = {{"A"}, {"B"}, {"C"}};
  const auto with_c{machine};
  const ActiveTopology recorded{{"A"}, {"B"}};
  EXPECT_CALL(*device, getCurrentTopology())
      .WillOnce(Invoke([this, with_c]() {
        const auto read{machine.topology};
        machine.available = with_c.available;
        machine.topology = with_c.topology;
        return read;
      }))
      .RetiresOnSaturation();
  {
    InSequence order;
    EXPECT_CALL(*device, setTopology(recorded)).WillOnce(Invoke([this](const ActiveTopology& topology) {
      gone(machine, "C");
      machine.topology = topology;
      return true;
    }));
    EXPECT_CALL(*device, setTopology(recorded)).WillOnce(setsTopology());
  }
  EXPECT_TRUE(win_utils::restoreTopology(*device, recorded, {"C"}, settle()).empty());
  EXPECT_EQ(machine.topology, recorded);
  EXPECT_EQ(settles.size(), 1u);
}

// B's HDR state cannot be read (its driver is busy, or it has no HDR), so it cannot be switched;
// setHdrStates would give up on every display for it. A and C are switched without it, and B is
// named.
TEST_F(velkor_manager_guard, HdrOfADisplayWhoseStateCannotBeReadDoesNotHoldTheOthersBack) {
  machine.topology = {{"A"}, {"B"}, {"C"}};
  const HdrStateMap others{{"A", HdrState::Enabled}, {"C", HdrState::Disabled}};
  EXPECT_CALL(*device, setHdrStates(others)).Times(2).WillRepeatedly(setsHdr());
  const auto left{win_utils::restoreHdrStates(
      *device, HdrStateMap{{"A", HdrState::Enabled}, {"B", HdrState::Disabled}, {"C", HdrState::Disabled}}, settle())};
  EXPECT_EQ(left, DeviceIdSet{"B"});
  EXPECT_EQ(machine.hdr["A"], HdrState::Enabled);
  EXPECT_EQ(machine.hdr["C"], HdrState::Disabled);
}

// Desktop places go back in one configuration change: moved one at a time, the desktops would
// pass through gaps and overlaps, which Windows rearranges as it likes. A row says where the
// displays stand, where they are to go, what the one change is handed on each attempt, and what
// is named as not restored.
struct PositionsRow {
  const char* name;
  std::function<void(Machine&)> before;
  DisplayOriginMap wanted;
  DisplayOriginMap moved;  // handed to moveDisplaysToOrigins on every attempt
  std::size_t attempts;
  bool takes;          // the change is accepted
  bool windows_moves;  // but Windows puts the displays elsewhere
  std::size_t settles;
  DeviceIdSet not_restored;
};

class velkor_manager_positions : public velkor_manager_guard, public ::testing::WithParamInterface<PositionsRow> {};

TEST_P(velkor_manager_positions, AllInOneChangeAndReadBack) {
  const auto& row{GetParam()};
  machine.topology = {{"A"}, {"B"}, {"C"}};
  if (row.before) {
    row.before(machine);
  }
  if (row.attempts > 0) {
    EXPECT_CALL(*device, moveDisplaysToOrigins(row.moved))
        .Times(static_cast<int>(row.attempts))
        .WillRepeatedly(movesDisplays(row.takes && !row.windows_moves));
  }
  EXPECT_EQ(win_utils::restorePositions(*device, row.wanted, settle()), row.not_restored);
  EXPECT_EQ(settles.size(), row.settles);
}

INSTANTIATE_TEST_SUITE_P(
    velkor_manager, velkor_manager_positions,
    ::testing::Values(
        PositionsRow{"InPlaceMovesNothing", nullptr, {{"A", {0, 0}}, {"B", {1920, 0}}}, {}, 0, true, false, 0, {}},
        // Only the displays that stand elsewhere are handed over, all at once.
        PositionsRow{"SwappedDisplaysMoveTogether",
                     nullptr,
                     {{"A", {0, 0}}, {"B", {3200, 0}}, {"C", {1920, 0}}},
                     {{"B", {3200, 0}}, {"C", {1920, 0}}},
                     1,
                     true,
                     false,
                     0,
                     {}},
        // Clones show one desktop: the pair is handed over once, with its one origin.
        PositionsRow{"ClonePairInOneChange",
                     [](Machine& model) {
                       model.topology = {{"A"}, {"B", "C"}};
                       model.positions["C"] = model.positions["B"];
                     },
                     {{"B", {0, 1080}}, {"C", {0, 1080}}},
                     {{"B", {0, 1080}}, {"C", {0, 1080}}},
                     1,
                     true,
                     false,
                     0,
                     {}},
        // A display that is not there is not restored; the others go back after the settle.
        PositionsRow{"AbsentDisplayIsNotRestored",
                     [](Machine& model) { gone(model, "C"); },
                     {{"B", {0, 1080}}, {"C", {1920, 0}}},
                     {{"B", {0, 1080}}},
                     1,
                     true,
                     false,
                     1,
                     {"C"}},
        PositionsRow{"RefusedTwice", nullptr, {{"B", {0, 1080}}}, {{"B", {0, 1080}}}, 2, false, false, 1, {"B"}},
        // Windows took the change but put the display elsewhere: read back, tried once more.
        PositionsRow{
            "PutElsewhereByWindows", nullptr, {{"B", {0, 1080}}}, {{"B", {0, 1080}}}, 2, true, true, 1, {"B"}}),
    [](const auto& info) { return std::string{info.param.name}; });

// The modes guard over two extended displays A and B, with C beside them: a row says what the
// machine looks like when the guard runs, what the setter is handed on each attempt, and what
// is named as not restored in the end.
struct ModeGuardRow {
  const char* name;
  std::function<void(Machine&)> before_undo;
  DeviceDisplayModeMap recorded;
  std::vector<std::pair<DeviceDisplayModeMap, bool>> attempts;  // the map set and whether it takes
  std::function<void(Machine&)> during_settle;
  std::size_t settles;
  DeviceIdSet not_restored;
};

class velkor_manager_mode_guard : public velkor_manager_guard, public ::testing::WithParamInterface<ModeGuardRow> {};

TEST_P(velkor_manager_mode_guard, RestoresWhatThePresentDisplaysTake) {
  const auto& row{GetParam()};
  if (row.before_undo) {
    row.before_undo(machine);
  }
  if (row.during_settle) {
    after_settle = [this, &row]() { row.during_settle(machine); };
  }
  {
    InSequence order;
    for (const auto& [modes, takes] : row.attempts) {
      EXPECT_CALL(*device, setDisplayModesTemporarily(modes)).WillOnce(setsModes(takes));
    }
  }
  win_utils::modeGuardFn(*device, row.recorded, settle())();
  EXPECT_EQ(settles.size(), row.settles);
  if (row.not_restored.empty()) {
    EXPECT_EQ(log.countAtOrAbove(Logger::LogLevel::Error), 0u);
  } else {
    EXPECT_TRUE(loggedNotRestored("display modes", row.not_restored));
  }
}

const DeviceDisplayModeMap kRecordedAB{{"A", mode(1920, 1080)}, {"B", mode(1280, 1024)}};

INSTANTIATE_TEST_SUITE_P(
    velkor_manager, velkor_manager_mode_guard,
    ::testing::Values(
        ModeGuardRow{"AllPresent", nullptr, kRecordedAB, {{kRecordedAB, true}}, nullptr, 0, {}},
        ModeGuardRow{
            "RefusedOnceThenTaken", nullptr, kRecordedAB, {{kRecordedAB, false}, {kRecordedAB, true}}, nullptr, 1, {}},
        ModeGuardRow{
            "RefusedTwice", nullptr, kRecordedAB, {{kRecordedAB, false}, {kRecordedAB, false}}, nullptr, 1, {"A", "B"}},
        // A missing display may be back in a moment: the settle comes first. The setter refuses
        // a whole map for one display it cannot find, so the others go back without it.
        ModeGuardRow{"OneDisplayGone",
                     [](Machine& model) { gone(model, "B"); },
                     kRecordedAB,
                     {{{{"A", mode(1920, 1080)}}, true}},
                     nullptr,
                     1,
                     {"B"}},
        ModeGuardRow{"GoneDisplayBackAfterTheSettle",
                     [](Machine& model) { gone(model, "B"); },
                     kRecordedAB,
                     {{kRecordedAB, true}},
                     [](Machine& model) {
                       model.available.push_back("B");
                       model.topology = {{"A"}, {"B"}};
                     },
                     1,
                     {}},
        // Clones show one desktop: a clone whose partner has no recorded mode is left as it is.
        ModeGuardRow{"ClonePartnerWithoutARecord",
                     [](Machine& model) {
                       model.topology = {{"A", "C"}, {"B"}};
                     },
                     kRecordedAB,
                     {{{{"B", mode(1280, 1024)}}, true}, {{{"B", mode(1280, 1024)}}, true}},
                     nullptr,
                     1,
                     {"A"}},
        ModeGuardRow{"ClonePairRecorded",
                     [](Machine& model) {
                       model.topology = {{"A", "C"}};
                     },
                     DeviceDisplayModeMap{{"A", mode(800, 600)}, {"C", mode(800, 600)}},
                     {{DeviceDisplayModeMap{{"A", mode(800, 600)}, {"C", mode(800, 600)}}, true}},
                     nullptr,
                     0,
                     {}}),
    [](const auto& info) { return std::string{info.param.name}; });

// The other guards follow the same rule: a display that is not there is named and the others
// are restored; one refusal or one missing display gets one more try after the settle.
enum class Guard { Topology, Primary, Hdr };

struct OtherGuardRow {
  const char* name;
  Guard guard;
  bool b_gone;
  std::vector<bool> attempts_take;  // one entry per setter call
  bool back_after_settle;
  std::size_t settles;
  DeviceIdSet not_restored;
};

class velkor_manager_other_guard : public velkor_manager_guard, public ::testing::WithParamInterface<OtherGuardRow> {};

TEST_P(velkor_manager_other_guard, RestoresWhatThePresentDisplaysTake) {
  const auto& row{GetParam()};
  machine.topology = {{"A"}, {"B"}, {"C"}};
  machine.hdr["B"] = HdrState::Enabled;
  machine.primary = "C";
  const auto full{machine};
  if (row.b_gone) {
    gone(machine, "B");
  }
  if (row.back_after_settle) {
    after_settle = [this, full]() {
      machine.available = full.available;
      machine.topology = full.topology;
    };
  }
  const ActiveTopology recorded_topology{{"A"}, {"B"}};
  const HdrStateMap recorded_states{{"A", HdrState::Enabled}, {"B", HdrState::Disabled}};
  {
    InSequence order;
    for (std::size_t attempt = 0; attempt < row.attempts_take.size(); ++attempt) {
      const bool takes{row.attempts_take[attempt]};
      // With B missing the first change comes after the settle, when B may be back.
      const bool b_there{!row.b_gone || row.back_after_settle};
      switch (row.guard) {
        case Guard::Topology:
          EXPECT_CALL(*device, setTopology(b_there ? recorded_topology : ActiveTopology{{"A"}}))
              .WillOnce(setsTopology(takes));
          break;
        case Guard::Primary:
          EXPECT_CALL(*device, setAsPrimary("B")).WillOnce(setsPrimary(takes));
          break;
        case Guard::Hdr:
          EXPECT_CALL(*device, setHdrStates(b_there ? recorded_states : HdrStateMap{{"A", HdrState::Enabled}}))
              .WillOnce(setsHdr(takes));
          break;
      }
    }
  }
  struct Built {
    win_utils::GuardFn fn;
    std::string what;
    std::string failure;
  };
  const auto built = [&]() -> Built {
    switch (row.guard) {
      case Guard::Topology:
        return {win_utils::topologyGuardFn(*device, recorded_topology, settle()), "topology",
                "failed to revert topology in topologyGuardFn! Used the following topology:\n" +
                    toJson(recorded_topology, 2U)};
      case Guard::Primary:
        return {win_utils::primaryGuardFn(*device, std::string{"B"}, settle()), "primary display",
                "failed to revert primary device in primaryGuardFn! Used the following device id:\n\"B\""};
      case Guard::Hdr:
        break;
    }
    return {win_utils::hdrStateGuardFn(*device, recorded_states, settle()), "HDR states",
            "failed to revert HDR states in hdrStateGuardFn! Used the following HDR states:\n" +
                toJson(recorded_states, 2U)};
  }();
  built.fn();
  const auto& what{built.what};
  EXPECT_EQ(log.contains(Logger::LogLevel::Error, built.failure), !row.not_restored.empty());
  EXPECT_EQ(settles.size(), row.settles);
  if (row.not_restored.empty()) {
    EXPECT_EQ(log.countAtOrAbove(Logger::LogLevel::Error), 0u);
  } else {
    EXPECT_TRUE(loggedNotRestored(what, row.not_restored)) << what;
  }
}

INSTANTIATE_TEST_SUITE_P(
    velkor_manager, velkor_manager_other_guard,
    ::testing::Values(OtherGuardRow{"TopologyAllPresent", Guard::Topology, false, {true}, false, 0, {}},
                      OtherGuardRow{"TopologyRefusedOnce", Guard::Topology, false, {false, true}, false, 1, {}},
                      OtherGuardRow{
                          "TopologyRefusedTwice", Guard::Topology, false, {false, false}, false, 1, {"A", "B"}},
                      OtherGuardRow{"TopologyWithoutAGoneDisplay", Guard::Topology, true, {true}, false, 1, {"B"}},
                      OtherGuardRow{"TopologyGoneDisplayBack", Guard::Topology, true, {true}, true, 1, {}},
                      OtherGuardRow{"PrimaryRefusedOnce", Guard::Primary, false, {false, true}, false, 1, {}},
                      OtherGuardRow{"PrimaryGone", Guard::Primary, true, {}, false, 1, {"B"}},
                      OtherGuardRow{"PrimaryGoneDisplayBack", Guard::Primary, true, {true}, true, 1, {}},
                      OtherGuardRow{"HdrRefusedOnce", Guard::Hdr, false, {false, true}, false, 1, {}},
                      OtherGuardRow{"HdrWithoutAGoneDisplay", Guard::Hdr, true, {true}, false, 1, {"B"}},
                      OtherGuardRow{"HdrGoneDisplayBack", Guard::Hdr, true, {true}, true, 1, {}}),
    [](const auto& info) { return std::string{info.param.name}; });

// Records the pauses instead of sleeping.
struct SleepLog {
  std::vector<std::chrono::milliseconds> pauses;
  // The lambda keeps a pointer to this SleepLog, so the log must outlive the sleeper and stay at
  // the same address.
  win_utils::Sleeper sleeper() {
    return [this](std::chrono::milliseconds delay) { pauses.push_back(delay); };
  }
};

class velkor_manager_hdr_blank : public ::testing::Test {
 protected:
  // Allows one full read: the topology, its validity check and the HDR states of its three
  // displays. A test that runs the workaround again needs fresh expectations; the order among the
  // three calls is not checked.
  void expectTopologyAndStates(const HdrStateMap& states) {
    EXPECT_CALL(device, getCurrentTopology()).WillOnce(Return(topology));
    EXPECT_CALL(device, isTopologyValid(topology)).WillOnce(Return(true));
    EXPECT_CALL(device, getCurrentHdrStates(DeviceIdSet{"A", "B", "C"})).WillOnce(Return(states));
  }

  // The workaround's reads, and those of a retry of A's switch back.
  void expectRereadsForTheRetry() {
    EXPECT_CALL(device, getCurrentTopology()).WillRepeatedly(Return(topology));
    EXPECT_CALL(device, isTopologyValid(topology)).WillOnce(Return(true));
    EXPECT_CALL(device, getCurrentHdrStates(DeviceIdSet{"A", "B", "C"}))
        .WillOnce(Return(HdrStateMap{{"A", HdrState::Enabled}, {"B", HdrState::Disabled}, {"C", std::nullopt}}));
    EXPECT_CALL(device, getCurrentHdrStates(DeviceIdSet{"A"}))
        .WillRepeatedly(Return(HdrStateMap{{"A", HdrState::Disabled}}));
  }

  const ActiveTopology topology{{"A"}, {"B"}, {"C"}};
  StrictMock<MockWinDisplayDevice> device;
  SleepLog sleeps;
  LogCapture log;
};

TEST_F(velkor_manager_hdr_blank, WithoutDelayNothingIsRead) {
  // No expectations are set on the device, so even reading the topology would fail the test.
  win_utils::applyHdrBlankWorkaround(device, std::nullopt, sleeps.sleeper());
  EXPECT_TRUE(sleeps.pauses.empty());
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(velkor_manager_hdr_blank, OnlyEnabledDisplaysBlinkAroundThePause) {
  expectTopologyAndStates({{"A", HdrState::Enabled}, {"B", HdrState::Disabled}, {"C", std::nullopt}});
  {
    InSequence order;
    EXPECT_CALL(device, setHdrStates(HdrStateMap{{"A", HdrState::Disabled}})).WillOnce(Return(true));
    EXPECT_CALL(device, setHdrStates(HdrStateMap{{"A", HdrState::Enabled}})).WillOnce(Return(true));
  }
  EXPECT_TRUE(win_utils::applyHdrBlankWorkaround(device, 500ms, sleeps.sleeper()));
  EXPECT_EQ(sleeps.pauses, std::vector<std::chrono::milliseconds>{500ms});
  EXPECT_TRUE(
      log.contains(Logger::LogLevel::Info, "Applying HDR state \"blank\" workaround (500ms) to devices: [\"A\"]"));
}

TEST_F(velkor_manager_hdr_blank, ZeroDelayGivesNoPause) {
  expectTopologyAndStates({{"A", HdrState::Enabled}, {"B", HdrState::Enabled}, {"C", HdrState::Disabled}});
  // Zero differs from no delay: HDR still goes off and on, hence two calls, but the sleeper is not
  // called at all, not even with 0ms.
  EXPECT_CALL(device, setHdrStates(_)).Times(2).WillRepeatedly(Return(true));
  win_utils::applyHdrBlankWorkaround(device, 0ms, sleeps.sleeper());
  EXPECT_TRUE(sleeps.pauses.empty());
}

// A refused switch off gives no pause and no switch back on; a display the refused change left
// switched off (one it could not read again to switch back) is put back.
struct SwitchOffRow {
  const char* name;
  HdrState a_after_the_refusal;
};

class velkor_manager_hdr_blank_refused : public velkor_manager_hdr_blank,
                                         public ::testing::WithParamInterface<SwitchOffRow> {};

TEST_P(velkor_manager_hdr_blank_refused, StopsBeforeThePause) {
  EXPECT_CALL(device, getCurrentTopology()).WillRepeatedly(Return(topology));
  EXPECT_CALL(device, isTopologyValid(topology)).WillOnce(Return(true));
  EXPECT_CALL(device, getCurrentHdrStates(DeviceIdSet{"A", "B", "C"}))
      .WillOnce(Return(HdrStateMap{{"A", HdrState::Enabled}, {"B", HdrState::Disabled}, {"C", std::nullopt}}));
  EXPECT_CALL(device, setHdrStates(HdrStateMap{{"A", HdrState::Disabled}})).WillOnce(Return(false));
  const bool left_off{GetParam().a_after_the_refusal == HdrState::Disabled};
  EXPECT_CALL(device, getCurrentHdrStates(DeviceIdSet{"A"}))
      .WillRepeatedly(Return(HdrStateMap{{"A", GetParam().a_after_the_refusal}}));
  if (left_off) {
    EXPECT_CALL(device, setHdrStates(HdrStateMap{{"A", HdrState::Enabled}})).WillOnce(Return(true));
  }
  // Refused: a display that takes another refresh rate with HDR may be left in it.
  EXPECT_FALSE(win_utils::applyHdrBlankWorkaround(device, 500ms, sleeps.sleeper()));
  EXPECT_TRUE(sleeps.pauses.empty());
  EXPECT_TRUE(log.contains(Logger::LogLevel::Error, "Failed to apply inverse HDR states during \"blank\"!"));
}

INSTANTIATE_TEST_SUITE_P(velkor_manager, velkor_manager_hdr_blank_refused,
                         ::testing::Values(SwitchOffRow{"NothingSwitched", HdrState::Enabled},
                                           SwitchOffRow{"LeftSwitchedOff", HdrState::Disabled}),
                         [](const auto& info) { return std::string{info.param.name}; });

// Switching back undoes the workaround's own change: one more try after the settle, and a display
// that stays off is named.
TEST_F(velkor_manager_hdr_blank, FailedSwitchBackOnIsRetriedOnceAndNamed) {
  expectRereadsForTheRetry();
  EXPECT_CALL(device, setHdrStates(HdrStateMap{{"A", HdrState::Disabled}})).WillOnce(Return(true));
  EXPECT_CALL(device, setHdrStates(HdrStateMap{{"A", HdrState::Enabled}})).Times(3).WillRepeatedly(Return(false));
  EXPECT_FALSE(win_utils::applyHdrBlankWorkaround(device, 1ms, sleeps.sleeper()));
  EXPECT_TRUE(log.contains(Logger::LogLevel::Error, "Failed to apply original HDR states during \"blank\"!"));
  EXPECT_TRUE(log.contains(Logger::LogLevel::Error, "Could not restore the HDR states of: [\"A\"]"));
  EXPECT_EQ(sleeps.pauses, (std::vector<std::chrono::milliseconds>{1ms, win_utils::kRestoreSettleDelay}));
}

TEST_F(velkor_manager_hdr_blank, SwitchBackRefusedOnceIsTakenOnTheRetry) {
  expectRereadsForTheRetry();
  {
    InSequence order;
    EXPECT_CALL(device, setHdrStates(HdrStateMap{{"A", HdrState::Disabled}})).WillOnce(Return(true));
    EXPECT_CALL(device, setHdrStates(HdrStateMap{{"A", HdrState::Enabled}}))
        .WillOnce(Return(false))
        .WillOnce(Return(true));
  }
  // The state is back, but the refused switch may have moved the display's rate.
  EXPECT_FALSE(win_utils::applyHdrBlankWorkaround(device, 1ms, sleeps.sleeper()));
  EXPECT_FALSE(log.containsText("Could not restore the HDR states of: [\"A\"]"));
  EXPECT_EQ(sleeps.pauses, (std::vector<std::chrono::milliseconds>{1ms}));
}

TEST_F(velkor_manager_hdr_blank, NoHdrDisplayAppliesNothingAndStaysQuiet) {
  expectTopologyAndStates({{"A", HdrState::Disabled}, {"B", std::nullopt}, {"C", HdrState::Disabled}});
  EXPECT_TRUE(win_utils::applyHdrBlankWorkaround(device, 500ms, sleeps.sleeper()));
  EXPECT_TRUE(sleeps.pauses.empty());
  EXPECT_EQ(log.countAtOrAbove(Logger::LogLevel::Verbose), 0U);
}

TEST_F(velkor_manager_hdr_blank, InvalidTopologyOrNoStatesEndsWithAnError) {
  EXPECT_CALL(device, getCurrentTopology()).WillOnce(Return(ActiveTopology{}));
  EXPECT_CALL(device, isTopologyValid(ActiveTopology{})).WillOnce(Return(false));
  win_utils::applyHdrBlankWorkaround(device, 500ms, sleeps.sleeper());
  EXPECT_TRUE(log.contains(Logger::LogLevel::Error, "Got an invalid topology while trying to blank HDR states!"));

  // An empty map counts as a failed read and is logged, unlike the map of the previous test, whose
  // entries are present but not enabled.
  expectTopologyAndStates({});
  win_utils::applyHdrBlankWorkaround(device, 500ms, sleeps.sleeper());
  EXPECT_TRUE(log.contains(Logger::LogLevel::Error,
                           "Failed to get current HDR states! Topology:\n"
                           "[\n  [\n    \"A\"\n  ],\n  [\n    \"B\"\n  ],\n  [\n    \"C\"\n  ]\n]"));
}

}  // namespace
}  // namespace velkor
