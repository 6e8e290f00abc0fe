#include "manager_fixture.h"

namespace velkor::manager_test {
namespace {

using ::testing::InSequence;

class velkor_manager_revert : public ManagerFixture {
 protected:
  // B is switched where the record says it was off, so the revert can put it back.
  velkor_manager_revert() { machine.hdr["B"] = HdrState::Enabled; }

  // What an apply that made B primary, changed A's mode and B's HDR state away from an
  // extended [[A], [B]] would have recorded, leaving [[B]] active.
  static PersistedDisplayState recorded() {
    PersistedDisplayState state;
    state.initial = InitialState{{{"A"}, {"B"}}, {"A"}};
    state.modified.topology = {{"B"}};
    state.modified.original_primary_device = "A";
    state.modified.original_modes = {{"A", mode(1920, 1080, 60)}};
    state.modified.original_hdr_states = {{"B", HdrState::Disabled}};
    return state;
  }

  // A refused HDR change is tried once more after the settle, as every restore is.
  void expectCachedRevert(bool hdr_succeeds) {
    EXPECT_CALL(*device, setTopology(ActiveTopology{{"A"}, {"B"}})).WillOnce(setsTopology());
    EXPECT_CALL(*device, setAsPrimary("A")).WillOnce(setsPrimary());
    EXPECT_CALL(*device, setDisplayModesTemporarily(recorded().modified.original_modes)).WillOnce(setsModes());
    EXPECT_CALL(*device, setHdrStates(recorded().modified.original_hdr_states))
        .Times(hdr_succeeds ? 1 : 2)
        .WillRepeatedly(setsHdr(hdr_succeeds));
  }
};

TEST_F(velkor_manager_revert, ApiUnavailableOrInvalidTopologyStopAtOnce) {
  build(recorded());
  api_available = false;
  EXPECT_EQ(manager->revertSettings(), RevertSettingsResult::ApiUnavailable);
  api_available = true;
  machine.topology = {};
  EXPECT_EQ(manager->revertSettings(), RevertSettingsResult::InvalidTopology);
  EXPECT_TRUE(log.contains(Logger::LogLevel::Error, "Topology prior to revert is invalid:\n[]"));
}

TEST_F(velkor_manager_revert, CachedChangesAreUndoneInApplyOrderAndForgotten) {
  machine.topology = {{"B"}};
  captured = true;
  build(recorded());
  {
    InSequence order;
    expectCachedRevert(true);
    EXPECT_CALL(*store, clear()).WillOnce(Return(true));
    EXPECT_CALL(*audio, release()).WillOnce(releases());
  }
  EXPECT_EQ(manager->revertSettings(), RevertSettingsResult::Ok);
  // Nothing cached any more: a second revert goes to the Windows database and clears nothing.
  EXPECT_CALL(*device, restoreFromWindowsDatabase()).WillOnce(Return(true));
  EXPECT_EQ(manager->revertSettings(), RevertSettingsResult::Ok);
}

TEST_F(velkor_manager_revert, InitialTopologyInPlaceNeedsNoTopologyChange) {
  auto state{recorded()};
  state.modified.original_primary_device.clear();
  state.modified.original_hdr_states.clear();
  build(state);
  {
    InSequence order;
    EXPECT_CALL(*device, setDisplayModesTemporarily(state.modified.original_modes)).WillOnce(setsModes());
    EXPECT_CALL(*store, clear()).WillOnce(Return(true));
  }
  EXPECT_EQ(manager->revertSettings(), RevertSettingsResult::Ok);
}

// A display the apply added leaves with the initial topology, after which nothing can be set
// on it: its own settings go back first, and the clone pair it sat beside is not touched.
TEST_F(velkor_manager_revert, DisplayLeavingWithTheTopologyGetsItsSettingsBackFirst) {
  PersistedDisplayState state;
  state.initial = InitialState{{{"A", "B"}}, {"A", "B"}};
  state.modified.topology = {{"A", "B"}, {"C"}};
  state.modified.original_modes = {{"A", mode(1920, 1080, 60)}, {"C", mode(640, 480, 60)}};
  state.modified.original_hdr_states = {{"C", HdrState::Disabled}};
  machine.topology = state.modified.topology;
  build(state);
  {
    InSequence order;
    EXPECT_CALL(*device, setHdrStates(HdrStateMap{{"C", HdrState::Disabled}})).WillOnce(setsHdr());
    EXPECT_CALL(*device, setDisplayModesTemporarily(DeviceDisplayModeMap{{"C", mode(640, 480, 60)}}))
        .WillOnce(setsModes());
    EXPECT_CALL(*device, setTopology(state.initial.topology)).WillOnce(setsTopology());
    // A's mode is set together with its clone's current one.
    EXPECT_CALL(*device, setDisplayModesTemporarily(
                             DeviceDisplayModeMap{{"A", mode(1920, 1080, 60)}, {"B", machine.modes["B"]}}))
        .WillOnce(setsModes());
    EXPECT_CALL(*store, clear()).WillOnce(Return(true));
  }
  EXPECT_EQ(manager->revertSettings(), RevertSettingsResult::Ok);
}

// A failed part of the cached revert keeps what was restored so far and falls back to the
// Windows display database. The database holds neither HDR states nor the library's temporary
// changes, so the record goes back on top of it; only when all of it is back is the record
// dropped, and a part refused over the database is answered with its own code.
enum class Refused { Nothing, Primary, Modes, Hdr };

struct FallbackCase {
  const char* name;
  bool hdr_restore_succeeds;
  bool first_clear_succeeds;
  bool database_succeeds;
  Refused over_database;  // twice, as a refused restore is tried once more
  bool second_clear_succeeds;
  int warned_code;  // 0: no fallback warning
  RevertSettingsResult expected;
};

class velkor_manager_revert_fallback : public velkor_manager_revert,
                                       public ::testing::WithParamInterface<FallbackCase> {};

TEST_P(velkor_manager_revert_fallback, FallsBackToTheWindowsDatabase) {
  const auto& row{GetParam()};
  machine.topology = {{"B"}};
  machine.hdr["B"] = HdrState::Enabled;
  captured = true;
  build(recorded());
  const bool reaches_database{!row.hdr_restore_succeeds || !row.first_clear_succeeds};
  const bool all_back{reaches_database && row.database_succeeds && row.over_database == Refused::Nothing};
  const auto times{[&](Refused part) { return row.over_database == part ? 2 : 1; }};
  {
    InSequence order;
    expectCachedRevert(row.hdr_restore_succeeds);
    if (row.hdr_restore_succeeds) {
      EXPECT_CALL(*store, clear()).WillOnce(Return(row.first_clear_succeeds));
    }
    if (reaches_database) {
      EXPECT_CALL(*device, restoreFromWindowsDatabase()).WillOnce(Return(row.database_succeeds));
      if (row.database_succeeds) {
        // The initial topology is in place: the recorded primary display, modes and HDR states.
        EXPECT_CALL(*device, setAsPrimary("A"))
            .Times(times(Refused::Primary))
            .WillRepeatedly(setsPrimary(row.over_database != Refused::Primary));
        EXPECT_CALL(*device, setDisplayModesTemporarily(recorded().modified.original_modes))
            .Times(times(Refused::Modes))
            .WillRepeatedly(setsModes(row.over_database != Refused::Modes));
        EXPECT_CALL(*device, setHdrStates(recorded().modified.original_hdr_states))
            .Times(times(Refused::Hdr))
            .WillRepeatedly(setsHdr(row.over_database != Refused::Hdr));
      }
      if (all_back) {
        EXPECT_CALL(*audio, release()).WillOnce(releases());
        EXPECT_CALL(*store, clear()).WillOnce(Return(row.second_clear_succeeds));
      }
    } else {
      EXPECT_CALL(*audio, release()).WillOnce(releases());
    }
  }
  EXPECT_EQ(manager->revertSettings(), row.expected);
  if (row.warned_code != 0) {
    EXPECT_TRUE(log.contains(Logger::LogLevel::Warning,
                             "Failed to revert using cached modified state (code: " + std::to_string(row.warned_code) +
                                 "). Falling back to Windows database restore."));
  }
  // Every HDR restore that fails names the display, the cached one and the one over the database.
  EXPECT_EQ(
      log.contains(Logger::LogLevel::Error, "Could not restore the HDR states of: [\"B\"]"),
      !row.hdr_restore_succeeds || (reaches_database && row.database_succeeds && row.over_database == Refused::Hdr));
  // The audio context goes only with a revert that got every display back.
  EXPECT_EQ(captured, reaches_database && !all_back);
}

INSTANTIATE_TEST_SUITE_P(
    velkor_manager, velkor_manager_revert_fallback,
    ::testing::Values(FallbackCase{"HdrFailsDatabaseSavesAndHdrGoesBackOnTop", false, true, true, Refused::Nothing,
                                   true, 6, RevertSettingsResult::Ok},
                      // HDR stays on: the record stays and the caller hears of it.
                      FallbackCase{"HdrFailsAlsoOverTheDatabase", false, true, true, Refused::Hdr, true, 6,
                                   RevertSettingsResult::HdrStatesRevertFailed},
                      // So does a mode or a primary display that could not be put back over the database.
                      FallbackCase{"ModesFailOverTheDatabase", false, true, true, Refused::Modes, true, 6,
                                   RevertSettingsResult::DisplayModesRevertFailed},
                      FallbackCase{"PrimaryFailsOverTheDatabase", false, true, true, Refused::Primary, true, 6,
                                   RevertSettingsResult::PrimaryDeviceRevertFailed},
                      FallbackCase{"HdrFailsDatabaseFails", false, true, false, Refused::Nothing, true, 6,
                                   RevertSettingsResult::TopologyRevertFailed},
                      FallbackCase{"ClearFailsDatabaseThenClears", true, false, true, Refused::Nothing, true, 7,
                                   RevertSettingsResult::Ok},
                      // The displays are back, but the record could not be dropped: say so instead of Ok.
                      FallbackCase{"ClearFailsTwice", true, false, true, Refused::Nothing, false, 7,
                                   RevertSettingsResult::PersistenceClearFailed}),
    [](const auto& info) { return std::string{info.param.name}; });

// A failed HDR restore is reported as such, whether it is the HDR state of a display that leaves
// with the initial topology or of one that stays; the rest of the record is put back all the
// same, and the database restore that follows fails here, so the record is kept.
struct HdrRevertCase {
  const char* name;
  bool leaving;
};

class velkor_manager_revert_hdr : public velkor_manager_revert, public ::testing::WithParamInterface<HdrRevertCase> {};

TEST_P(velkor_manager_revert_hdr, FailureCarriesTheHdrCode) {
  PersistedDisplayState state;
  state.initial = InitialState{{{"A"}, {"B"}}, {"A"}};
  if (GetParam().leaving) {
    state.modified.topology = {{"A"}, {"B"}, {"C"}};
    state.modified.original_hdr_states = {{"C", HdrState::Disabled}};
  } else {
    state.modified.topology = {{"A"}, {"B"}};
    state.modified.original_hdr_states = {{"A", HdrState::Enabled}};
  }
  machine.topology = state.modified.topology;
  build(state);
  {
    InSequence order;
    EXPECT_CALL(*device, setHdrStates(state.modified.original_hdr_states)).Times(2).WillRepeatedly(setsHdr(false));
    if (GetParam().leaving) {
      EXPECT_CALL(*device, setTopology(state.initial.topology)).WillOnce(setsTopology());
    }
    EXPECT_CALL(*device, restoreFromWindowsDatabase()).WillOnce(Return(false));
  }
  EXPECT_EQ(manager->revertSettings(), RevertSettingsResult::TopologyRevertFailed);
  EXPECT_TRUE(log.contains(Logger::LogLevel::Warning,
                           "Failed to revert using cached modified state (code: 6). Falling back to Windows database "
                           "restore."));
}

INSTANTIATE_TEST_SUITE_P(velkor_manager, velkor_manager_revert_hdr,
                         ::testing::Values(HdrRevertCase{"DisplayThatLeaves", true},
                                           HdrRevertCase{"DisplayThatStays", false}),
                         [](const auto& info) { return std::string{info.param.name}; });

// B of the initial topology is gone: Windows cannot take the initial topology, and its database
// holds no HDR state. The displays present go back to the initial topology without B, with their
// recorded modes and HDR states, before and again after the database restore, and the revert says
// that the layout is not back, keeping the record for when B returns.
TEST_F(velkor_manager_revert, DisplayOfTheInitialTopologyGoneKeepsTheRecordAndRestoresTheRest) {
  PersistedDisplayState state;
  state.initial = InitialState{{{"A"}, {"B"}}, {"A"}};
  state.modified.topology = {{"A"}, {"B"}};
  state.modified.original_modes = {{"A", mode(1920, 1080, 60)}, {"B", mode(1280, 1024, 75)}};
  state.modified.original_hdr_states = {{"A", HdrState::Disabled}, {"B", std::nullopt}};
  machine.available = {"A", "C"};
  machine.topology = {{"A"}};
  machine.modes["A"] = mode(2560, 1440, 60);
  machine.hdr["A"] = HdrState::Enabled;
  captured = true;
  build(state);
  const auto puts_back_the_present_displays{[&]() {
    EXPECT_CALL(*device, setTopology(ActiveTopology{{"A"}})).WillOnce(setsTopology());
    EXPECT_CALL(*device, setDisplayModesTemporarily(DeviceDisplayModeMap{{"A", mode(1920, 1080, 60)}}))
        .WillOnce(setsModes());
    EXPECT_CALL(*device, setHdrStates(HdrStateMap{{"A", HdrState::Disabled}})).WillOnce(setsHdr());
  }};
  {
    InSequence order;
    puts_back_the_present_displays();
    EXPECT_CALL(*device, restoreFromWindowsDatabase()).WillOnce(Return(true));
    puts_back_the_present_displays();
  }
  EXPECT_EQ(manager->revertSettings(), RevertSettingsResult::TopologyRevertFailed);
  EXPECT_EQ(machine.hdr["A"], HdrState::Disabled);
  EXPECT_EQ(machine.modes["A"], mode(1920, 1080, 60));
  EXPECT_TRUE(log.contains(Logger::LogLevel::Error, "Could not restore the topology of: [\"B\"]"));
  EXPECT_TRUE(captured);

  // B is back: the record left behind finishes the revert.
  machine.available = {"A", "B", "C"};
  {
    InSequence order;
    EXPECT_CALL(*device, setTopology(state.initial.topology)).WillOnce(setsTopology());
    EXPECT_CALL(*device, setDisplayModesTemporarily(state.modified.original_modes)).WillOnce(setsModes());
    // B has no HDR: only A's state is set.
    EXPECT_CALL(*device, setHdrStates(HdrStateMap{{"A", HdrState::Disabled}})).WillOnce(setsHdr());
    EXPECT_CALL(*store, clear()).WillOnce(Return(true));
    EXPECT_CALL(*audio, release()).WillOnce(releases());
  }
  EXPECT_EQ(manager->revertSettings(), RevertSettingsResult::Ok);
}

// The database may hold another configuration for these monitors than the one the record
// started from: the initial topology is set on top of it before the revert counts as done.
TEST_F(velkor_manager_revert, DatabaseWithAnotherTopologyIsFollowedByTheInitialOne) {
  auto only_topology{recorded()};
  only_topology.modified = ModifiedState{};
  only_topology.modified.topology = {{"B"}};
  machine.topology = {{"B"}};
  build(only_topology);
  {
    InSequence order;
    EXPECT_CALL(*device, restoreFromWindowsDatabase()).WillOnce(Return(true));
    EXPECT_CALL(*device, setTopology(only_topology.initial.topology)).WillOnce(setsTopology());
    EXPECT_CALL(*store, clear()).WillOnce(Return(true));
  }
  EXPECT_EQ(manager->revertSettings(), RevertSettingsResult::Ok);
  EXPECT_EQ(machine.topology, only_topology.initial.topology);
}

TEST_F(velkor_manager_revert, FailedDatabaseRestoreKeepsTheRecord) {
  auto only_topology{recorded()};
  only_topology.modified = ModifiedState{};
  only_topology.modified.topology = {{"B"}};
  build(only_topology);
  // Only a topology recorded: nothing to undo from the record, straight to the database.
  EXPECT_CALL(*device, restoreFromWindowsDatabase()).WillOnce(Return(false)).WillOnce(Return(true));
  EXPECT_EQ(manager->revertSettings(), RevertSettingsResult::TopologyRevertFailed);
  EXPECT_TRUE(log.contains(Logger::LogLevel::Error, "Failed to restore monitor settings from Windows database!"));
  EXPECT_CALL(*store, clear()).WillOnce(Return(true));
  EXPECT_EQ(manager->revertSettings(), RevertSettingsResult::Ok);
}

TEST_F(velkor_manager_revert, ResetForgetsWithoutTouchingDisplays) {
  captured = true;
  build();
  // Nothing recorded: no store call, and a captured context stays captured.
  EXPECT_TRUE(manager->resetPersistence());
  EXPECT_TRUE(captured);
  EXPECT_TRUE(log.containsText("Trying to reset persistent display device settings."));

  build(recorded());
  EXPECT_CALL(*store, clear()).WillOnce(Return(false));
  EXPECT_FALSE(manager->resetPersistence());
  EXPECT_TRUE(log.contains(Logger::LogLevel::Error, "Failed to clear persistence!"));
  EXPECT_TRUE(captured);

  EXPECT_CALL(*store, clear()).WillOnce(Return(true));
  EXPECT_CALL(*audio, release()).WillOnce(releases());
  EXPECT_TRUE(manager->resetPersistence());
  EXPECT_FALSE(captured);
  EXPECT_TRUE(manager->resetPersistence());
}

}  // namespace
}  // namespace velkor::manager_test
