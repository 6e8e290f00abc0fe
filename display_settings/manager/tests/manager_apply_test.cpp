/*
 * Drives SettingsManager::applySettings against mocked device, store and audio objects, with
 * `machine` standing for the displays and the `sets...` actions writing accepted changes into it.
 * A test arranges `machine` and any persisted state, calls build, lists the calls it expects, and
 * then applies a request. What is checked is the result code, the log, the bytes handed to the
 * store and the state `machine` ends in. Sequences pin the order: topology, primary, modes, HDR,
 * store, with undos running backwards and the HDR blank at the end. Expectations must be in place
 * before the apply runs, and values taken from `machine` for them are read at that moment.
 */
#include "manager_fixture.h"

#include <limits>
#include <stdexcept>

namespace velkor::manager_test {
namespace {

using ::testing::InSequence;
using ::testing::StartsWith;
using namespace std::chrono_literals;

class velkor_manager_apply : public ManagerFixture {};

// The device is checked before the state: the first construction lacks both, and the message names
// the device. A missing audio context is no error, so the last construction succeeds with a null
// one.
TEST_F(velkor_manager_apply, NullCollaboratorsAreRefusedByName) {
  // These are factories because a unique_ptr can only be moved: each construction needs one of its
  // own.
  const auto no_state{[]() { return std::unique_ptr<PersistentState>{}; }};
  // A PersistentState with no store behind it is still accepted, so the refusal above concerns the
  // state object itself and not its store.
  const auto with_state{[]() { return std::make_unique<PersistentState>(nullptr, false); }};
  try {
    SettingsManager bad{nullptr, audio, no_state(), {}};
    // Reached only if the constructor accepts the null. Without it a missing exception would let
    // the test pass.
    ADD_FAILURE() << "no exception";
  } catch (const std::logic_error& error) {
    EXPECT_STREQ(error.what(), "Nullptr provided for WinDisplayDeviceInterface in SettingsManager!");
  }
  try {
    SettingsManager bad{device, audio, no_state(), {}};
    ADD_FAILURE() << "no exception";
  } catch (const std::logic_error& error) {
    EXPECT_STREQ(error.what(), "Nullptr provided for PersistentState in SettingsManager!");
  }
  const SettingsManager fine{device, nullptr, with_state(), {}};
  // An unset delay is logged as null, which tells it apart from the 0ms many tests here pass to
  // turn the workaround on.
  EXPECT_TRUE(log.containsText("Provided workaround settings for SettingsManager:\n{\n  \"hdr_blank_delay\": null\n}"));
}

// The helper logs the result as a number and tells the host by it.
template <typename Result>
void expectNumbers(const std::vector<std::pair<Result, int>>& rows) {
  for (const auto& [result, number] : rows) {
    EXPECT_EQ(static_cast<int>(result), number);
  }
}

TEST(velkor_manager_results, CarryTheirNumbers) {
  // The numbers are written out by hand so that moving or inserting an enumerator fails here
  // instead of silently changing what the host receives. An enumerator added later is checked only
  // once it has a row.
  expectNumbers<ApplySettingsResult>({{ApplySettingsResult::Ok, 0},
                                      {ApplySettingsResult::ApiUnavailable, 1},
                                      {ApplySettingsResult::TopologyFailed, 2},
                                      {ApplySettingsResult::PrimaryDeviceFailed, 3},
                                      {ApplySettingsResult::DisplayModesFailed, 4},
                                      {ApplySettingsResult::HdrStatesFailed, 5},
                                      {ApplySettingsResult::PersistenceFailed, 6}});
  // The two enums agree only on 0 and 1. A 2 means TopologyFailed for an apply but InvalidTopology
  // for a revert, so a number can't be read without knowing which operation returned it.
  expectNumbers<RevertSettingsResult>({{RevertSettingsResult::Ok, 0},
                                       {RevertSettingsResult::ApiUnavailable, 1},
                                       {RevertSettingsResult::InvalidTopology, 2},
                                       {RevertSettingsResult::TopologyRevertFailed, 3},
                                       {RevertSettingsResult::PrimaryDeviceRevertFailed, 4},
                                       {RevertSettingsResult::DisplayModesRevertFailed, 5},
                                       {RevertSettingsResult::HdrStatesRevertFailed, 6},
                                       {RevertSettingsResult::PersistenceClearFailed, 7}});
}

TEST_F(velkor_manager_apply, ApiUnavailableOnlySaysSo) {
  build(std::nullopt, WorkaroundSettings{0ms});
  api_available = false;
  EXPECT_EQ(manager->applySettings(request("A", Prep::EnsurePrimary)), ApplySettingsResult::ApiUnavailable);
  // Exactly one line means that the apply returned right after asking for availability: no display
  // was read and no further step logged anything.
  ASSERT_EQ(log.lines().size(), 1U);
  EXPECT_EQ(log.lines()[0].text, "Trying to apply display device settings. API is available: false");
}

TEST_F(velkor_manager_apply, InvalidCurrentTopologyChangesNothing) {
  build(std::nullopt, WorkaroundSettings{0ms});
  // Each inner list is a group of displays showing the same picture. A stands in two groups at
  // once, which makes the topology invalid before the request is looked at.
  machine.topology = {{"A"}, {"A"}};
  EXPECT_EQ(manager->applySettings(request("A", Prep::EnsurePrimary)), ApplySettingsResult::TopologyFailed);
  EXPECT_TRUE(
      log.containsText("Retrieved current topology is invalid:\n[\n  [\n    \"A\"\n  ],\n  [\n    \"A\"\n  ]\n]"));
}

// Nothing was changed, so the undo sets nothing either (the strict mock would see it).
TEST_F(velkor_manager_apply, UnknownDeviceChangesNothingAndNeedsNoBlank) {
  build(std::nullopt, WorkaroundSettings{0ms});
  // With HDR on and a delay set, touching a display would bring on the blank workaround and its
  // two setHdrStates calls. That none arrive shows that the refusal came before any change.
  machine.hdr["A"] = HdrState::Enabled;
  EXPECT_EQ(manager->applySettings(request("Z", Prep::EnsurePrimary)), ApplySettingsResult::TopologyFailed);
  EXPECT_TRUE(log.contains(Logger::LogLevel::Error, "Device \"Z\" is not available in the system!"));
}

// The topology and the device list disagree on which displays are active (a display that one
// read could not identify): nothing is planned from them, and the topology read is not put back
// either, which would switch off the display it missed.
TEST_F(velkor_manager_apply, ReadsThatDisagreeOnTheActiveDisplaysChangeNothing) {
  build();
  machine.topology = {{"A"}};
  // Replaces the usual device list for this test. Both entries carry info and so count as active,
  // while the topology read holds A alone; the logged lists [["A"]] and ["A","B"] show that
  // mismatch.
  EXPECT_CALL(*device, enumAvailableDevices(DeviceInfoDetail::Basic)).WillRepeatedly(Invoke([](DeviceInfoDetail) {
    EnumeratedDeviceList list;
    for (const std::string id : {"A", "B"}) {
      EnumeratedDevice listed;
      listed.device_id = id;
      listed.info = EnumeratedDeviceInfo{};
      list.push_back(listed);
    }
    return list;
  }));
  // Judged by the topology read alone, A would already be the only display and the apply could go
  // straight on to the resolution. The comparison of the two reads has to stop it first.
  auto config{request("A", Prep::EnsureOnlyDisplay)};
  config.resolution = Resolution{1024, 768};
  EXPECT_EQ(manager->applySettings(config), ApplySettingsResult::TopologyFailed);
  EXPECT_TRUE(log.contains(Logger::LogLevel::Error,
                           "Active displays differ between two reads of the configuration:\n"
                           "  - topology: [[\"A\"]]\n"
                           "  - listed:   [\"A\",\"B\"]"));
}

TEST_F(velkor_manager_apply, NamedDeviceOutsideTheTopologyIsNotSwappedForAnother) {
  build();
  // C is available but not active, and VerifyOnly doesn't turn displays on. Falling back to an
  // active display would give the 640x480 to a screen the caller did not name, so the apply fails
  // at the topology step, before modes are considered.
  auto config{request("C", Prep::VerifyOnly)};
  config.resolution = Resolution{640, 480};
  EXPECT_EQ(manager->applySettings(config), ApplySettingsResult::TopologyFailed);
  EXPECT_TRUE(log.contains(Logger::LogLevel::Error, "Device \"C\" is not active!"));
}

TEST_F(velkor_manager_apply, UnusableRefreshRateIsRefusedBeforeAnyChange) {
  build(std::nullopt, WorkaroundSettings{0ms});
  // Three kinds of unusable number: not a number, negative, and far too large. NaN needs care
  // because each ordered comparison with it is false, so a plain test for too low or too high lets
  // it through.
  for (const double rate : {std::numeric_limits<double>::quiet_NaN(), -1.0, 1e12}) {
    auto config{request("A", Prep::EnsurePrimary)};
    config.refresh_rate = rate;
    EXPECT_EQ(manager->applySettings(config), ApplySettingsResult::DisplayModesFailed);
    EXPECT_EQ(log.countAtOrAbove(Logger::LogLevel::Error), 1U);
    // Only the start of the message is compared, which keeps the test independent of how each rate
    // is printed.
    EXPECT_THAT(log.lines().back().text, StartsWith("Requested refresh rate "));
    // The count of one error above is per rate, so the lines of this round must be gone before the
    // next.
    log.clear();
  }
}

// One request that changes all four settings; a row names the change that fails and what
// must be undone afterwards, in order, each exactly once.
enum class FailAt { Topology, Primary, Modes, Hdr, Store, Nothing };

struct FullApplyCase {
  // Becomes the suffix of the generated test name, so it must be unique among the rows and hold
  // only characters that GoogleTest accepts in a name.
  const char* name;
  FailAt fail_at;
  ApplySettingsResult expected;
};

class velkor_manager_full_apply : public ManagerFixture, public ::testing::WithParamInterface<FullApplyCase> {};

// Builds the expected call list from the row. For HdrFails it is: new topology, C primary, new
// modes, HDR refused, old modes, A primary, old topology, then the blank pair. An undo that is
// skipped, repeated or out of order breaks the sequence.
TEST_P(velkor_manager_full_apply, UndoesEveryChangeOnceInReverseOrder) {
  const auto& row{GetParam()};
  machine.hdr["A"] = HdrState::Enabled;
  build(std::nullopt, WorkaroundSettings{0ms});

  // C is inactive at the start, so making it primary also extends the topology. Together with the
  // resolution and HDR state this one request goes through all four changes.
  auto config{request("C", Prep::EnsurePrimary)};
  config.resolution = Resolution{1024, 768};
  config.hdr_state = HdrState::Disabled;

  // A copy, because the mocked setters rewrite `machine` while the apply runs and the undos have
  // to be compared with the state from before.
  const auto before{machine};
  const ActiveTopology new_topology{{"A"}, {"B"}, {"C"}};
  // The whole map is sent, not just the changed display: A and B keep their modes, and C gets the
  // new resolution with its refresh rate still at 60, as the request names none.
  auto new_modes{before.modes};
  new_modes["C"] = mode(1024, 768, 60);
  // A keeps Enabled and B keeps its missing value, although the request speaks only of C.
  const HdrStateMap new_states{{"A", HdrState::Enabled}, {"B", std::nullopt}, {"C", HdrState::Disabled}};

  // What a later revert needs: the topology and primary from before the first apply, the topology
  // now in place, and the original value of each setting that was changed. The originals are the
  // values from before, not the requested ones.
  PersistedDisplayState expected_state;
  expected_state.initial = InitialState{before.topology, {"A"}};
  expected_state.modified.topology = new_topology;
  expected_state.modified.original_primary_device = "A";
  expected_state.modified.original_modes = before.modes;
  expected_state.modified.original_hdr_states = before.hdr;

  const auto fails{[&](FailAt stage) { return row.fail_at == stage; }};
  {
    InSequence order;
    // Expected in all rows, as the topology is the first change. Each later expectation is added
    // only if the step before it succeeded; an unexpected call would fail the test.
    EXPECT_CALL(*device, setTopology(new_topology)).WillOnce(setsTopology(!fails(FailAt::Topology)));
    if (row.fail_at > FailAt::Topology) {
      EXPECT_CALL(*device, setAsPrimary("C")).WillOnce(setsPrimary(!fails(FailAt::Primary)));
    }
    if (row.fail_at > FailAt::Primary) {
      EXPECT_CALL(*device, setDisplayModesTemporarily(new_modes)).WillOnce(setsModes(!fails(FailAt::Modes)));
    }
    if (row.fail_at > FailAt::Modes) {
      EXPECT_CALL(*device, setHdrStates(new_states)).WillOnce(setsHdr(!fails(FailAt::Hdr)));
    }
    if (row.fail_at > FailAt::Hdr) {
      // Compares the serialized bytes, so each field of the state has to match, not just those
      // this test is about.
      EXPECT_CALL(*store, store(bytesOf(expected_state))).WillOnce(Return(!fails(FailAt::Store)));
    }
    // A refused store brings no undo: the apply reports PersistenceFailed, but the displays stay
    // at the new settings. That is why the comparison with `before` at the end leaves that row out
    // too.
    if (row.fail_at < FailAt::Store) {
      // A failed mode change may have set some of the displays: its undo runs as well.
      if (row.fail_at >= FailAt::Modes) {
        // The bound is >= here but > for the primary below. A refused mode change is undone
        // itself, while a refused primary change has left A as it was and needs no call.
        EXPECT_CALL(*device, setDisplayModesTemporarily(before.modes)).WillOnce(setsModes());
      }
      if (row.fail_at > FailAt::Primary) {
        EXPECT_CALL(*device, setAsPrimary("A")).WillOnce(setsPrimary());
      }
      // Runs even when the topology change was the step that failed, so TopologyFails expects two
      // setTopology calls, first the new one and then the old one.
      EXPECT_CALL(*device, setTopology(before.topology)).WillOnce(setsTopology());
    }
    // The blank workaround comes last, over whatever topology is active by then.
    EXPECT_CALL(*device, setHdrStates(HdrStateMap{{"A", HdrState::Disabled}})).WillOnce(setsHdr());
    EXPECT_CALL(*device, setHdrStates(HdrStateMap{{"A", HdrState::Enabled}})).WillOnce(setsHdr());
  }

  EXPECT_EQ(manager->applySettings(config), row.expected);
  if (row.fail_at < FailAt::Store) {
    EXPECT_EQ(machine.topology, before.topology);
    EXPECT_EQ(machine.primary, before.primary);
    EXPECT_EQ(machine.modes, before.modes);
  }
}

INSTANTIATE_TEST_SUITE_P(
    velkor_manager, velkor_manager_full_apply,
    ::testing::Values(FullApplyCase{"TopologyFails", FailAt::Topology, ApplySettingsResult::TopologyFailed},
                      FullApplyCase{"PrimaryFails", FailAt::Primary, ApplySettingsResult::PrimaryDeviceFailed},
                      FullApplyCase{"ModesFail", FailAt::Modes, ApplySettingsResult::DisplayModesFailed},
                      FullApplyCase{"HdrFails", FailAt::Hdr, ApplySettingsResult::HdrStatesFailed},
                      FullApplyCase{"StoreFails", FailAt::Store, ApplySettingsResult::PersistenceFailed},
                      FullApplyCase{"AllSucceed", FailAt::Nothing, ApplySettingsResult::Ok}),
    [](const auto& info) { return std::string{info.param.name}; });

TEST_F(velkor_manager_apply, ExceptionFromAStepRunsTheSameUndosAndReachesTheCaller) {
  build(std::nullopt, WorkaroundSettings{0ms});
  machine.hdr["A"] = HdrState::Enabled;
  auto config{request("B", Prep::EnsurePrimary)};
  config.resolution = Resolution{1024, 768};
  {
    InSequence order;
    EXPECT_CALL(*device, setAsPrimary("B")).WillOnce(setsPrimary());
    // B is already active, so the primary is the only change made before this throw. The undo list
    // is accordingly short: primary back to A, then the blank pair. No second mode call is
    // expected.
    EXPECT_CALL(*device, setDisplayModesTemporarily(_)).WillOnce(Invoke([](const DeviceDisplayModeMap&) -> bool {
      throw std::runtime_error("driver");
    }));
    EXPECT_CALL(*device, setAsPrimary("A")).WillOnce(setsPrimary());
    EXPECT_CALL(*device, setHdrStates(_)).Times(2).WillRepeatedly(setsHdr());
  }
  // The exception must arrive with its own type and not be turned into a result code; the undos
  // have run by the time the caller sees it.
  EXPECT_THROW((void)manager->applySettings(config), std::runtime_error);
}

TEST_F(velkor_manager_apply, SettingsAlreadyInPlaceChangeNothingAndStoreOnce) {
  build(std::nullopt, WorkaroundSettings{0ms});
  machine.hdr["A"] = HdrState::Enabled;
  auto config{request("A", Prep::EnsurePrimary)};
  // Asking for the resolution A already has leaves nothing for the mode step to do. The state is
  // still stored the first time, because nothing had been persisted before.
  config.resolution = machine.modes["A"].resolution;
  EXPECT_CALL(*store, store(_)).WillOnce(Return(true));
  EXPECT_EQ(manager->applySettings(config), ApplySettingsResult::Ok);
  // Unchanged state: no second store call; nothing touched: no blank workaround.
  EXPECT_EQ(manager->applySettings(config), ApplySettingsResult::Ok);
}

TEST_F(velkor_manager_apply, SecondModeApplyKeepsCurrentModesOfDisplaysNotCachedYet) {
  build();
  auto first{request("A", Prep::VerifyOnly)};
  first.resolution = Resolution{1024, 768};
  const auto original_modes{machine.modes};
  EXPECT_CALL(*device, setDisplayModesTemporarily(_)).WillOnce(setsModes());
  EXPECT_CALL(*store, store(_)).WillOnce(Return(true));
  // Asserted rather than expected, since the rest of the test builds on the originals this first
  // apply has cached.
  ASSERT_EQ(manager->applySettings(first), ApplySettingsResult::Ok);

  // C joins the topology after the first change; it keeps its own refresh rate, not 0/0.
  auto second{request("C", Prep::EnsureActive)};
  second.resolution = Resolution{1280, 1024};
  // Starts from the original modes, so A is expected to return from 1024x768 to what it had: the
  // second request names C and no longer asks anything of A.
  DeviceDisplayModeMap expected{original_modes};
  expected["C"] = mode(1280, 1024, 60);
  EXPECT_CALL(*device, setTopology(ActiveTopology{{"A"}, {"B"}, {"C"}})).WillOnce(setsTopology());
  EXPECT_CALL(*device, setDisplayModesTemporarily(expected)).WillOnce(setsModes());
  EXPECT_CALL(*store, store(_)).WillOnce(Invoke([&](const Bytes& bytes) {
    PersistedDisplayState stored;
    EXPECT_TRUE(fromJson(std::string(bytes.begin(), bytes.end()), stored, nullptr));
    // The cached originals must keep A's mode from before the first apply and gain C's from before
    // this one. Caching what A shows now would make a later revert bring back 1024x768.
    EXPECT_EQ(stored.modified.original_modes, original_modes);
    return true;
  }));
  EXPECT_EQ(manager->applySettings(second), ApplySettingsResult::Ok);
}

TEST_F(velkor_manager_apply, RequestWithoutSettingsRestoresCachedOriginals) {
  build();
  auto first{request("B", Prep::EnsurePrimary)};
  first.resolution = Resolution{1024, 768};
  first.hdr_state = HdrState::Enabled;
  const auto before{machine};
  EXPECT_CALL(*device, setAsPrimary("B")).WillOnce(setsPrimary());
  EXPECT_CALL(*device, setDisplayModesTemporarily(_)).WillOnce(setsModes());
  EXPECT_CALL(*device, setHdrStates(_)).WillOnce(setsHdr());
  // Two stores, because the second apply changes the state again by putting the originals back.
  EXPECT_CALL(*store, store(_)).Times(2).WillRepeatedly(Return(true));
  ASSERT_EQ(manager->applySettings(first), ApplySettingsResult::Ok);

  {
    InSequence order;
    EXPECT_CALL(*device, setAsPrimary("A")).WillOnce(setsPrimary());
    // Only A and B are sent, as C is not in the topology. The values come from the copy made
    // before the first apply; by now `machine` holds the changed ones.
    EXPECT_CALL(*device, setDisplayModesTemporarily(Machine::pick(before.modes, {"A", "B"}))).WillOnce(setsModes());
    EXPECT_CALL(*device, setHdrStates(Machine::pick(before.hdr, {"A", "B"}))).WillOnce(setsHdr());
  }
  // With no device and no settings named, each value still cached as an original is put back, in
  // the same order as an apply makes its changes: primary, modes, HDR.
  EXPECT_EQ(manager->applySettings(request("", Prep::VerifyOnly)), ApplySettingsResult::Ok);
  EXPECT_EQ(machine.primary, "A");
  EXPECT_EQ(machine.modes, before.modes);
}

TEST_F(velkor_manager_apply, AppliedTopologyIsRecordedWhenWindowsPicksAnother) {
  build();
  // The driver keeps C as a clone of B instead of extending to it.
  EXPECT_CALL(*device, setTopology(ActiveTopology{{"A"}, {"B"}, {"C"}})).WillOnce(Invoke([this](const ActiveTopology&) {
    machine.topology = {{"A"}, {"B", "C"}};
    return true;
  }));
  EXPECT_CALL(*store, store(_)).WillOnce(Invoke([](const Bytes& bytes) {
    PersistedDisplayState stored;
    EXPECT_TRUE(fromJson(std::string(bytes.begin(), bytes.end()), stored, nullptr));
    // The state must hold the topology read back after the change, not the requested one. The
    // extra parentheses are needed because the preprocessor would take the comma between the
    // braces as one separating macro arguments.
    EXPECT_EQ(stored.modified.topology, (ActiveTopology{{"A"}, {"B", "C"}}));
    return true;
  }));
  EXPECT_EQ(manager->applySettings(request("C", Prep::EnsureActive)), ApplySettingsResult::Ok);
  EXPECT_TRUE(log.contains(Logger::LogLevel::Warning,
                           "Applied topology differs from requested topology. Using "
                           "applied topology for subsequent steps."));
}

// A is primary before C is turned on and made primary. Whatever the topology read after the
// change shows (Windows laid the desktops out afresh and put B at the origin; the read missed A,
// which dropped off for a moment or could not be identified), the primary a revert must bring
// back is A.
struct RecordedPrimaryRow {
  const char* name;
  ActiveTopology read_after_the_change;
  std::string primary_after_the_change;
};

class velkor_manager_recorded_primary : public ManagerFixture,
                                        public ::testing::WithParamInterface<RecordedPrimaryRow> {};

TEST_P(velkor_manager_recorded_primary, IsTheInitialOne) {
  const auto& row{GetParam()};
  build();
  EXPECT_CALL(*device, setTopology(ActiveTopology{{"A"}, {"B"}, {"C"}})).WillOnce(Invoke([&](const ActiveTopology&) {
    // Both fields are set as the row says, whatever was requested. In the last row A is missing
    // altogether and B is primary, so a manager that looked for the original primary only after
    // the change would record B.
    machine.topology = row.read_after_the_change;
    machine.primary = row.primary_after_the_change;
    return true;
  }));
  EXPECT_CALL(*device, setAsPrimary("C")).WillOnce(setsPrimary());
  EXPECT_CALL(*store, store(_)).WillOnce(Invoke([](const Bytes& bytes) {
    PersistedDisplayState stored;
    EXPECT_TRUE(fromJson(std::string(bytes.begin(), bytes.end()), stored, nullptr));
    // Holds for all rows only if the primary is noted before setTopology is called.
    EXPECT_EQ(stored.modified.original_primary_device, "A");
    return true;
  }));
  EXPECT_EQ(manager->applySettings(request("C", Prep::EnsurePrimary)), ApplySettingsResult::Ok);
}

INSTANTIATE_TEST_SUITE_P(velkor_manager, velkor_manager_recorded_primary,
                         ::testing::Values(RecordedPrimaryRow{"LaidOutAsBefore", {{"A"}, {"B"}, {"C"}}, "A"},
                                           RecordedPrimaryRow{
                                               "LaidOutAfreshWithAnotherPrimary", {{"A"}, {"B"}, {"C"}}, "B"},
                                           RecordedPrimaryRow{"ReadWithoutTheInitialPrimary", {{"B"}, {"C"}}, "B"}),
                         [](const auto& info) { return std::string{info.param.name}; });

// An earlier apply made B primary and recorded A as the original; A is gone when a second
// request makes C primary. What a revert must bring back is still A, not the B of now.
TEST_F(velkor_manager_apply, OriginalPrimaryOfAnEarlierApplyOutlivesItsDisplay) {
  PersistedDisplayState stored;
  stored.initial = InitialState{{{"A"}, {"B"}, {"C"}}, {"A"}};
  stored.modified.topology = stored.initial.topology;
  stored.modified.original_primary_device = "A";
  // A is missing from the devices as well as from the topology. What remains, {B} and {C}, already
  // has C on, so no topology change is expected and setAsPrimary is the only call to the device
  // that changes anything.
  machine.available = {"B", "C"};
  machine.topology = {{"B"}, {"C"}};
  machine.primary = "B";
  build(stored);
  EXPECT_CALL(*device, setAsPrimary("C")).WillOnce(setsPrimary());
  EXPECT_CALL(*store, store(_)).WillOnce(Invoke([](const Bytes& bytes) {
    PersistedDisplayState next;
    EXPECT_TRUE(fromJson(std::string(bytes.begin(), bytes.end()), next, nullptr));
    EXPECT_EQ(next.modified.original_primary_device, "A");
    return true;
  }));
  EXPECT_EQ(manager->applySettings(request("C", Prep::EnsurePrimary)), ApplySettingsResult::Ok);
}

TEST_F(velkor_manager_apply, CachedPrimaryOutsideTheTopologyIsSkippedAndForgotten) {
  PersistedDisplayState stored;
  stored.initial = InitialState{{{"A"}, {"B"}}, {"A"}};
  stored.modified.topology = {{"A"}, {"B"}};
  // C is not part of the active topology, and making an inactive display primary can't work. The
  // apply warns, makes no setAsPrimary call and still returns Ok; the changed record is stored.
  stored.modified.original_primary_device = "C";
  build(stored);
  EXPECT_CALL(*store, store(_)).WillOnce(Invoke([](const Bytes& bytes) {
    PersistedDisplayState next;
    EXPECT_TRUE(fromJson(std::string(bytes.begin(), bytes.end()), next, nullptr));
    EXPECT_EQ(next.modified.original_primary_device, "");
    return true;
  }));
  EXPECT_EQ(manager->applySettings(request("A", Prep::VerifyOnly)), ApplySettingsResult::Ok);
  EXPECT_TRUE(log.contains(Logger::LogLevel::Warning,
                           "Skipping restore of original primary device \"C\" because it "
                           "is not present in the active topology."));
}

TEST_F(velkor_manager_apply, CachedModeOfADisplayOutsideTheTopologyIsDropped) {
  PersistedDisplayState stored;
  stored.initial = InitialState{{{"A"}, {"B"}}, {"A"}};
  stored.modified.topology = {{"A"}, {"B"}};
  // A is active and C is not. The restore sends A alone, and C keeps its 800x600 instead of
  // getting the cached 1024x768. B has no cached mode and so is not sent either.
  stored.modified.original_modes = {{"A", mode(640, 480, 60)}, {"C", mode(1024, 768, 60)}};
  build(stored);
  EXPECT_CALL(*device, setDisplayModesTemporarily(DeviceDisplayModeMap{{"A", mode(640, 480, 60)}}))
      .WillOnce(setsModes());
  EXPECT_CALL(*store, store(_)).WillOnce(Return(true));
  EXPECT_EQ(manager->applySettings(request("", Prep::VerifyOnly)), ApplySettingsResult::Ok);
  EXPECT_TRUE(log.contains(Logger::LogLevel::Info,
                           "Dropping cached display mode for device C because it is not "
                           "part of the current topology."));
  EXPECT_EQ(machine.modes["C"], mode(800, 600, 60));
}

TEST_F(velkor_manager_apply, ModesThatDidNotChangeArmNoUndo) {
  build();
  auto config{request("A", Prep::VerifyOnly)};
  config.resolution = Resolution{1024, 768};
  config.hdr_state = HdrState::Disabled;
  // Reported as set, but the displays read back as before: nothing to undo when HDR fails.
  EXPECT_CALL(*device, setDisplayModesTemporarily(_)).WillOnce(Return(true));
  // Refuses without touching `machine`, so HDR needs no undo either. A second call to either
  // setter would exceed its expected single call and fail the test.
  EXPECT_CALL(*device, setHdrStates(_)).WillOnce(Return(false));
  EXPECT_EQ(manager->applySettings(config), ApplySettingsResult::HdrStatesFailed);
}

// A refused HDR change switches back what it switched only as far as it can read the displays
// again: a display it left switched is put back by the step's undo. One that nothing switched
// needs no undo (above).
TEST_F(velkor_manager_apply, HdrChangeLeftPartlyInPlaceIsUndone) {
  build();
  auto config{request("A", Prep::VerifyOnly)};
  config.hdr_state = HdrState::Enabled;
  const auto before{machine.hdr};
  {
    InSequence order;
    EXPECT_CALL(*device, setHdrStates(HdrStateMap{{"A", HdrState::Enabled}, {"B", std::nullopt}}))
        .WillOnce(Invoke([this](const HdrStateMap&) {
          // Changes A and still reports failure, the partial result this test is about. The undo
          // that follows names A only, as B did not change.
          machine.hdr["A"] = HdrState::Enabled;
          return false;
        }));
    EXPECT_CALL(*device, setHdrStates(HdrStateMap{{"A", HdrState::Disabled}})).WillOnce(setsHdr());
  }
  EXPECT_EQ(manager->applySettings(config), ApplySettingsResult::HdrStatesFailed);
  EXPECT_EQ(machine.hdr, before);
}

// A failed mode change may have changed something, so the HDR blank workaround still runs.
TEST_F(velkor_manager_apply, FailedModeChangeStillBlanksHdr) {
  machine.hdr["A"] = HdrState::Enabled;
  build(std::nullopt, WorkaroundSettings{0ms});
  auto config{request("A", Prep::VerifyOnly)};
  config.resolution = Resolution{1024, 768};
  {
    InSequence order;
    EXPECT_CALL(*device, setDisplayModesTemporarily(_)).WillOnce(Return(false));
    // The map is built here, while `machine` still holds the modes from before the apply, so this
    // is the undo of the refused change above.
    EXPECT_CALL(*device, setDisplayModesTemporarily(Machine::pick(machine.modes, {"A", "B"}))).WillOnce(setsModes());
    EXPECT_CALL(*device, setHdrStates(HdrStateMap{{"A", HdrState::Disabled}})).WillOnce(setsHdr());
    EXPECT_CALL(*device, setHdrStates(HdrStateMap{{"A", HdrState::Enabled}})).WillOnce(setsHdr());
  }
  EXPECT_EQ(manager->applySettings(config), ApplySettingsResult::DisplayModesFailed);
}

TEST_F(velkor_manager_apply, RequestedHdrStateIsWrittenEvenWhenAlreadyReported) {
  machine.hdr["A"] = HdrState::Enabled;
  build(std::nullopt, WorkaroundSettings{0ms});
  auto config{request("A", Prep::VerifyOnly)};
  config.hdr_state = HdrState::Enabled;
  {
    InSequence order;
    // The states sent are exactly those reported, A enabled and B without a value. What is tested
    // is that the write happens all the same.
    EXPECT_CALL(*device, setHdrStates(Machine::pick(machine.hdr, {"A", "B"}))).WillOnce(setsHdr());
    EXPECT_CALL(*store, store(_)).WillOnce(Return(true));
    // Written, so touched: the blank workaround follows the persisting.
    EXPECT_CALL(*device, setHdrStates(HdrStateMap{{"A", HdrState::Disabled}})).WillOnce(setsHdr());
    EXPECT_CALL(*device, setHdrStates(HdrStateMap{{"A", HdrState::Enabled}})).WillOnce(setsHdr());
  }
  EXPECT_EQ(manager->applySettings(config), ApplySettingsResult::Ok);
  EXPECT_TRUE(
      log.contains(Logger::LogLevel::Debug, "Forcing HDR state apply even though reported states already match."));
}

// Audio context: captured before the first change that drops a display, released once the
// displays are back at the initial topology or when the apply fails.
TEST_F(velkor_manager_apply, RefusedAudioCaptureStopsBeforeTheTopologyChanges) {
  build();
  // Going to A alone drops B, so the audio context has to be captured first. When that fails,
  // setTopology must not be called, and the failure is reported as that of the topology step.
  EXPECT_CALL(*audio, capture()).WillOnce(Return(false));
  EXPECT_EQ(manager->applySettings(request("A", Prep::EnsureOnlyDisplay)), ApplySettingsResult::TopologyFailed);
  EXPECT_TRUE(log.contains(Logger::LogLevel::Error, "Failed to capture audio context!"));
}

TEST_F(velkor_manager_apply, ContextCapturedByAFailedApplyIsReleased) {
  build();
  auto config{request("A", Prep::EnsureOnlyDisplay)};
  config.resolution = Resolution{1024, 768};
  {
    InSequence order;
    EXPECT_CALL(*audio, capture()).WillOnce(captures());
    EXPECT_CALL(*device, setTopology(ActiveTopology{{"A"}})).WillOnce(setsTopology());
    EXPECT_CALL(*device, setDisplayModesTemporarily(_)).WillOnce(Return(false));
    // Holds A only, since the topology change has already turned B off when the modes are undone.
    EXPECT_CALL(*device, setDisplayModesTemporarily(Machine::pick(machine.modes, {"A"}))).WillOnce(setsModes());
    EXPECT_CALL(*device, setTopology(ActiveTopology{{"A"}, {"B"}})).WillOnce(setsTopology());
    // Released after the topology is back, not before: until then the displays the context was
    // captured for are not all there.
    EXPECT_CALL(*audio, release()).WillOnce(releases());
  }
  EXPECT_EQ(manager->applySettings(config), ApplySettingsResult::DisplayModesFailed);
}

// A television that was not there when the apply started wakes during it and Windows turns it
// on: the undo of the apply's own topology change leaves it on.
TEST_F(velkor_manager_apply, UndoLeavesOnADisplayThatCameOnByItself) {
  // C is left out of the available displays here, so that its appearance in the middle of the
  // apply can't be mistaken for something the apply did.
  machine.available = {"A", "B"};
  machine.topology = {{"A"}};
  build();
  auto config{request("B", Prep::EnsureActive)};
  config.resolution = Resolution{1024, 768};
  {
    InSequence order;
    EXPECT_CALL(*device, setTopology(ActiveTopology{{"A"}, {"B"}})).WillOnce(setsTopology());
    // The display comes on inside the mode step, after the topology change and before its undo.
    // The topology is then {A}, {B}, {C}; the undo takes out B, which the apply had added, and
    // keeps C, giving {A}, {C}.
    EXPECT_CALL(*device, setDisplayModesTemporarily(_)).WillOnce(Invoke([this](const DeviceDisplayModeMap&) {
      machine.available.push_back("C");
      machine.topology.push_back({"C"});
      return false;
    }));
    EXPECT_CALL(*device, setDisplayModesTemporarily(_)).WillOnce(setsModes());
    EXPECT_CALL(*device, setTopology(ActiveTopology{{"A"}, {"C"}})).WillOnce(setsTopology());
  }
  EXPECT_EQ(manager->applySettings(config), ApplySettingsResult::DisplayModesFailed);
  EXPECT_EQ(machine.topology, (ActiveTopology{{"A"}, {"C"}}));
  EXPECT_TRUE(log.contains(Logger::LogLevel::Info, "Leaving on the displays that came on by themselves: [\"C\"]"));
}

TEST_F(velkor_manager_apply, ContextStaysCapturedUntilTheInitialTopologyIsBack) {
  build();
  // The first and the last apply each store once; the one in between leaves the state as it is.
  // This expectation stands outside the sequences, so its place among the other calls is not
  // checked.
  EXPECT_CALL(*store, store(_)).Times(2).WillRepeatedly(Return(true));
  {
    InSequence order;
    EXPECT_CALL(*audio, capture()).WillOnce(captures());
    EXPECT_CALL(*device, setTopology(ActiveTopology{{"A"}})).WillOnce(setsTopology());
  }
  ASSERT_EQ(manager->applySettings(request("A", Prep::EnsureOnlyDisplay)), ApplySettingsResult::Ok);
  // Already at the derived topology: nothing to change, nothing released.
  ASSERT_EQ(manager->applySettings(request("A", Prep::EnsureOnlyDisplay)), ApplySettingsResult::Ok);
  EXPECT_TRUE(captured);
  {
    InSequence order;
    // A request without a device leads back to the initial topology, and that makes the context
    // due for release. The order matters: B is turned on first and the release follows.
    EXPECT_CALL(*device, setTopology(ActiveTopology{{"A"}, {"B"}})).WillOnce(setsTopology());
    EXPECT_CALL(*audio, release()).WillOnce(releases());
  }
  EXPECT_EQ(manager->applySettings(request("", Prep::VerifyOnly)), ApplySettingsResult::Ok);
  EXPECT_FALSE(captured);
}

// Where an earlier apply left the displays: only A active, the context it captured held.
class velkor_manager_audio : public ManagerFixture {
 protected:
  // `modified` becomes both the persisted topology and the one `machine` shows, so the manager
  // finds the displays where its record says it left them. Whether a context is held is a separate
  // matter, which a test sets through `captured`.
  void startAway(const ActiveTopology& modified) {
    PersistedDisplayState stored;
    stored.initial = InitialState{{{"A"}, {"B"}}, {"A"}};
    stored.modified.topology = modified;
    build(stored);
    machine.topology = modified;
  }
};

TEST_F(velkor_manager_audio, GuardThatCannotRestoreTheTopologyStillReleasesADueContext) {
  startAway({{"A"}});
  captured = true;
  auto config{request("", Prep::VerifyOnly)};
  // Gives the apply a step that can fail after the topology has returned to the initial one.
  // Without it the request would simply succeed and no guard would have to act.
  config.resolution = Resolution{1024, 768};
  {
    InSequence order;
    EXPECT_CALL(*device, setTopology(ActiveTopology{{"A"}, {"B"}})).WillOnce(setsTopology());
    EXPECT_CALL(*device, setDisplayModesTemporarily(_)).WillOnce(Return(false));
    EXPECT_CALL(*device, setDisplayModesTemporarily(Machine::pick(machine.modes, {"A", "B"}))).WillOnce(setsModes());
    // Refused again after the settle: the guard gives up and names the display.
    EXPECT_CALL(*device, setTopology(ActiveTopology{{"A"}})).Times(2).WillRepeatedly(setsTopology(false));
    EXPECT_CALL(*audio, release()).WillOnce(releases());
  }
  EXPECT_EQ(manager->applySettings(config), ApplySettingsResult::DisplayModesFailed);
  EXPECT_TRUE(log.contains(Logger::LogLevel::Error, "Failed to revert back to topology in the topology guard!"));
  EXPECT_TRUE(log.contains(Logger::LogLevel::Error, "Could not restore the topology of: [\"A\"]"));
  // One wait, between the two tries: the guard neither retries at once nor goes on trying.
  EXPECT_EQ(settles, (std::vector<std::chrono::milliseconds>{win_utils::kRestoreSettleDelay}));
}

TEST_F(velkor_manager_audio, FailedApplyKeepsTheContextAnEarlierApplyHolds) {
  startAway({{"A"}});
  // Held since the earlier apply. This request finds A alone already and captures nothing, so its
  // failure must not release what it did not take; a later return to the initial topology still
  // needs it.
  captured = true;
  auto config{request("A", Prep::EnsureOnlyDisplay)};
  config.resolution = Resolution{1024, 768};
  {
    InSequence order;
    EXPECT_CALL(*device, setDisplayModesTemporarily(_)).WillOnce(Return(false));
    EXPECT_CALL(*device, setDisplayModesTemporarily(Machine::pick(machine.modes, {"A"}))).WillOnce(setsModes());
  }
  EXPECT_EQ(manager->applySettings(config), ApplySettingsResult::DisplayModesFailed);
  EXPECT_TRUE(captured);
}

TEST_F(velkor_manager_audio, OnlyTheFirstChangeAwayFromTheInitialTopologyCaptures) {
  // The initial topology is {A}, {B}, so the displays are already away from it. The change to A
  // alone drops B and C but expects no capture, unlike the same request made from the initial
  // topology.
  startAway({{"A"}, {"B"}, {"C"}});
  EXPECT_CALL(*device, setTopology(ActiveTopology{{"A"}})).WillOnce(setsTopology());
  EXPECT_CALL(*store, store(_)).WillOnce(Return(true));
  EXPECT_EQ(manager->applySettings(request("A", Prep::EnsureOnlyDisplay)), ApplySettingsResult::Ok);
  EXPECT_FALSE(captured);
}

TEST_F(velkor_manager_apply, WithoutAudioContextTheNoopOneIsUsed) {
  // Needed because this test makes its own PersistentState instead of calling build. It comes
  // before the construction, since an expectation has to be set before the call it covers. Empty
  // bytes are accepted as a start without a persisted state.
  EXPECT_CALL(*store, load()).WillOnce(Return(Bytes{}));
  SettingsManager own{device, nullptr, std::make_unique<PersistentState>(store, false), {}};
  EXPECT_CALL(*device, setTopology(ActiveTopology{{"B"}})).WillOnce(setsTopology());
  EXPECT_CALL(*store, store(_)).WillOnce(Return(true));
  EXPECT_EQ(own.applySettings(request("B", Prep::EnsureOnlyDisplay)), ApplySettingsResult::Ok);
}

TEST_F(velkor_manager_apply, ForwardsEnumerationAndDisplayName) {
  build();
  EnumeratedDeviceList extended(1);
  extended[0].device_id = "X";
  // Callers of the manager get the Extended detail, whereas the apply itself reads the list with
  // Basic.
  EXPECT_CALL(*device, enumAvailableDevices(DeviceInfoDetail::Extended)).WillOnce(Return(extended));
  EXPECT_CALL(*device, getDisplayName("A")).WillOnce(Return(std::string{"\\\\.\\DISPLAY1"}));
  EXPECT_EQ(manager->enumAvailableDevices(), extended);
  EXPECT_EQ(manager->getDisplayName("A"), "\\\\.\\DISPLAY1");
}

}  // namespace
}  // namespace velkor::manager_test
