/*
 * Exercises applying a snapshot, waiting until the display state is stable, listing absent
 * displays and checking a session snapshot file before use. The fixture supplies a mocked display
 * device, a scene that captures are taken from, a clock whose sleeps are counted and can change
 * the scene, and a log to search. Expectations on the mock have to be set before the tested call.
 * In the prepare tests the return value tells whether the file can serve, while the file on disk
 * and the log tell whether it was kept, rewritten or removed.
 */
#include "display_helper/snapshots/snapshot_apply.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include "display_helper/snapshots/device_exclusions.h"
#include "display_helper/snapshots/snapshot_capture.h"
#include "display_helper/snapshots/snapshot_files.h"
#include "display_helper/snapshots/tests/snapshot_test_support.h"

namespace display_helper {
namespace {

using ::testing::_;
using testing::device;
using testing::mode;
using testing::read_file;
using ::testing::Return;
using testing::write_file;
using Lines = std::vector<std::string>;
using Ids = std::vector<std::string>;

class ApplySnapshot : public testing::SnapshotFixture {};

// Each step answers false and the next is still expected, so one refused step does not hold back
// the others. InSequence makes the order part of the test.
TEST_F(ApplySnapshot, SetsTopologyModesHdrThenPrimaryWhateverEachAnswers) {
  const DisplaySnapshot target{
      {{"{a}"}, {"{b}"}}, {{"{a}", mode(1, 2, 3, 4)}}, {{"{b}", velkor::HdrState::Enabled}}, "{b}", std::nullopt};
  ::testing::InSequence order;
  EXPECT_CALL(*display, setTopology(target.topology)).WillOnce(Return(false));
  EXPECT_CALL(*display, setDisplayModesTemporarily(target.modes)).WillOnce(Return(false));
  EXPECT_CALL(*display, setHdrStates(target.hdr_states)).WillOnce(Return(false));
  EXPECT_CALL(*display, setAsPrimary("{b}")).WillOnce(Return(false));
  apply_snapshot(*state, target);
}

TEST_F(ApplySnapshot, NoPrimaryCallWithoutAPrimaryDevice) {
  EXPECT_CALL(*display, setTopology(_)).WillOnce(Return(true));
  EXPECT_CALL(*display, setDisplayModesTemporarily(_)).WillOnce(Return(true));
  EXPECT_CALL(*display, setHdrStates(_)).WillOnce(Return(true));
  EXPECT_CALL(*display, setAsPrimary(_)).Times(0);
  // The modes go through the temporary call; the other setter must stay unused.
  EXPECT_CALL(*display, setDisplayModes(_)).Times(0);
  apply_snapshot(*state, DisplaySnapshot{{{"{a}"}}, {}, {}, "", std::nullopt});
}

TEST_F(ApplySnapshot, AnExceptionSkipsTheRemainingSteps) {
  EXPECT_CALL(*display, setTopology(_)).WillOnce(Return(true));
  // The throw comes from the second step: HDR and primary are not reached, though {a} is named as
  // primary, and the exception does not leave apply_snapshot.
  EXPECT_CALL(*display, setDisplayModesTemporarily(_)).WillOnce(::testing::Throw(std::runtime_error("lost")));
  EXPECT_CALL(*display, setHdrStates(_)).Times(0);
  EXPECT_CALL(*display, setAsPrimary(_)).Times(0);
  EXPECT_NO_THROW(apply_snapshot(*state, DisplaySnapshot{{{"{a}"}}, {}, {}, "{a}", std::nullopt}));
}

class ApplyOrigins : public testing::SnapshotFixture {
 protected:
  ApplyOrigins() {
    two_extended_displays();
    // {a} already stands where target wants it, while {b} and {c} stand left of it and belong
    // right of it. Just these two have to move.
    scene.devices = {testing::placed("{a}", {0, 0}), testing::placed("{b}", {-1920, 0}),
                     testing::placed("{c}", {-3840, 0})};
    target = DisplaySnapshot{scene.topology, scene.modes, scene.hdr, "{a}",
                             DisplayOrigins{{"{a}", {0, 0}}, {"{b}", {1920, 0}}, {"{c}", {3840, 0}}}};
  }
  DisplaySnapshot target;
};

// The displays that stand elsewhere move together, in one change, after the primary display.
TEST_F(ApplyOrigins, MovesTheDisplaysThatStandElsewhereInOneChangeThroughTheGivenCall) {
  std::vector<DisplayOrigins> changes;
  ::testing::InSequence order;
  EXPECT_CALL(*display, setAsPrimary("{a}"));
  EXPECT_CALL(*display, moveDisplayToOrigin(_, _)).Times(0);
  EXPECT_CALL(*display, moveDisplaysToOrigins(_)).Times(0);
  apply_snapshot(*state, target, [&](const DisplayOrigins& origins) {
    changes.push_back(origins);
    return true;
  });
  // One entry means one call. Moving the two singly would leave a gap after the first step: with
  // displays 1920 wide, {b} would be at 1920 while {c} still ended at -1920, apart from {a} at 0.
  EXPECT_EQ(changes, (std::vector<DisplayOrigins>{{{"{b}", {1920, 0}}, {"{c}", {3840, 0}}}}));
}

TEST_F(ApplyOrigins, WithoutACallTheDisplayDeviceMovesThem) {
  EXPECT_CALL(*display, moveDisplayToOrigin(_, _)).Times(0);
  EXPECT_CALL(*display, moveDisplaysToOrigins(DisplayOrigins{{"{b}", {1920, 0}}, {"{c}", {3840, 0}}}))
      .WillOnce(Return(false));
  apply_snapshot(*state, target);
}

TEST_F(ApplyOrigins, NothingMovesWhenTheOriginsAreInPlaceOrNotRecorded) {
  EXPECT_CALL(*display, moveDisplaysToOrigins(_)).Times(0);
  scene.devices = {testing::placed("{a}", {0, 0}), testing::placed("{b}", {1920, 0}),
                   testing::placed("{c}", {3840, 0})};
  apply_snapshot(*state, target);
  scene.devices = {testing::placed("{a}", {0, 0}), testing::placed("{b}", {-1920, 0})};
  // {b} does stand elsewhere here, but with no origins recorded there is nowhere to move it.
  target.origins.reset();
  apply_snapshot(*state, target);
}

class SettleWait : public testing::SnapshotFixture {
 protected:
  SettleWait() { two_extended_displays(); }
  // Every sleep moves display {a} to a new width, so no two captures agree.
  void keep_changing() {
    clock->on_sleep = [this] { ++scene.modes["{a}"].resolution.width; };
  }
  // Goes into the output argument first; finding it unchanged after a failed wait shows that
  // nothing was written.
  const DisplaySnapshot untouched{{{"untouched"}}, {}, {}, "", std::nullopt};
};

TEST_F(SettleWait, AStableStateSettlesAfterOnePoll) {
  DisplaySnapshot settled = untouched;
  // Settling takes two captures that agree, so even a state that stands still costs one sleep
  // between them.
  EXPECT_TRUE(wait_for_snapshot_match(*state, settled, kSnapshotSettleLimit, kSnapshotPollInterval, {}));
  EXPECT_EQ(settled, capture_display_snapshot(*state));
  EXPECT_EQ(clock->sleeps(), 1);
}

TEST_F(SettleWait, AStateThatKeepsChangingTimesOutAfterTheLimit) {
  keep_changing();
  DisplaySnapshot settled = untouched;
  const auto start = clock->steady_ms();
  EXPECT_FALSE(wait_for_snapshot_match(*state, settled, kSnapshotSettleLimit, kSnapshotPollInterval, {}));
  EXPECT_EQ(settled, untouched);
  // Polls at 0, 150, ... 1950 ms: fourteen captures, each followed by a sleep.
  EXPECT_EQ(clock->sleeps(), 14);
  // Fourteen sleeps of 150 ms: the test clock moves by the sleeps alone, so the total is exact.
  EXPECT_EQ(clock->steady_ms() - start, 2100);
}

TEST_F(SettleWait, NoDisplayAtAllNeverSettles) {
  // Empty captures agree with each other, but a state without displays is not accepted as settled,
  // so the wait runs its full length.
  scene = {};
  DisplaySnapshot settled = untouched;
  EXPECT_FALSE(wait_for_snapshot_match(*state, settled, kSnapshotSettleLimit, kSnapshotPollInterval, {}));
  EXPECT_EQ(settled, untouched);
  EXPECT_EQ(clock->sleeps(), 14);
}

TEST_F(SettleWait, SettlesOnceTheChangesStop) {
  int changes_left = 3;
  clock->on_sleep = [&] {
    if (changes_left-- > 0) {
      ++scene.modes["{a}"].resolution.width;
    }
  };
  DisplaySnapshot settled;
  EXPECT_TRUE(wait_for_snapshot_match(*state, settled, kSnapshotSettleLimit, kSnapshotPollInterval, {}));
  // The first three sleeps each widen {a}, from 1920 to 1923. The fourth changes nothing, so the
  // fifth capture equals the fourth and the wait ends after four sleeps.
  EXPECT_EQ(settled.modes.at("{a}").resolution.width, 1923u);
  EXPECT_EQ(clock->sleeps(), 4);
}

TEST_F(SettleWait, AStopRequestEndsTheWaitAtTheNextCheck) {
  std::stop_source stop;
  stop.request_stop();
  DisplaySnapshot settled = untouched;
  EXPECT_FALSE(wait_for_snapshot_match(*state, settled, kSnapshotSettleLimit, kSnapshotPollInterval, stop.get_token()));
  EXPECT_EQ(clock->sleeps(), 0);

  std::stop_source later;
  // The stop arrives during the first sleep. The next capture would have matched, so the false
  // shows that the token is looked at before the comparison can succeed.
  clock->on_sleep = [&] { later.request_stop(); };
  EXPECT_FALSE(
      wait_for_snapshot_match(*state, settled, kSnapshotSettleLimit, kSnapshotPollInterval, later.get_token()));
  EXPECT_EQ(settled, untouched);
  EXPECT_EQ(clock->sleeps(), 1);
}

TEST_F(SettleWait, StableStateIsConfirmedAfterThreeRechecks) {
  EXPECT_TRUE(confirm_snapshot_stable(*state, kSnapshotStableTime, kSnapshotPollInterval, {}));
  // One poll to settle, then three passes of a one-poll settle wait and a pause.
  EXPECT_EQ(clock->sleeps(), 7);
}

TEST_F(SettleWait, AStateThatChangesAfterSettlingIsNotStable) {
  int sleeps = 0;
  clock->on_sleep = [&] {
    if (++sleeps == 3) {
      // The third sleep comes after the first settling, within the rechecks. The state then stands
      // still again with HDR on, so a settle wait can succeed; comparison with the state settled
      // first is what gives false.
      scene.hdr["{a}"] = velkor::HdrState::Enabled;
    }
  };
  EXPECT_FALSE(confirm_snapshot_stable(*state, kSnapshotStableTime, kSnapshotPollInterval, {}));
}

TEST_F(SettleWait, AStateThatNeverSettlesIsNotStable) {
  keep_changing();
  EXPECT_FALSE(confirm_snapshot_stable(*state, kSnapshotStableTime, kSnapshotPollInterval, {}));
  // As many sleeps as one timed-out settle wait: no recheck starts when the first settling fails.
  EXPECT_EQ(clock->sleeps(), 14);
}

TEST_F(SettleWait, AStopDuringTheStabilityWatchGivesFalse) {
  std::stop_source stop;
  int sleeps = 0;
  clock->on_sleep = [&] {
    // The first sleep belongs to the settling, the second to the watch after it, so the stop falls
    // in the watch.
    if (++sleeps == 2) {
      stop.request_stop();
    }
  };
  EXPECT_FALSE(confirm_snapshot_stable(*state, kSnapshotStableTime, kSnapshotPollInterval, stop.get_token()));
  EXPECT_EQ(clock->sleeps(), 2);
}

struct MissingRow {
  const char* name;
  velkor::ActiveTopology topology;
  Ids missing;
};

class SnapshotDeviceIds : public testing::SnapshotFixture, public ::testing::WithParamInterface<MissingRow> {};

TEST_P(SnapshotDeviceIds, ListsTheDisplaysThatAreNotPresent) {
  // This display has a name but no device id, so the name serves as its id.
  velkor::EnumeratedDevice by_name;
  by_name.display_name = "\\\\.\\DISPLAY3";
  scene.devices = {device("{ab}", true), device("{cd}", false), by_name};
  EXPECT_EQ(snapshot_device_ids(*state, GetParam().topology), GetParam().missing);
}

// Letter case is ignored but blanks are not trimmed: {AB} finds {ab}, while "{ab} " is missing. In
// the last row {z} occurs twice and is listed once, the empty id is passed over, and {Y} comes
// before {z} with its capital kept, as the topology spells it.
INSTANTIATE_TEST_SUITE_P(
    Topologies, SnapshotDeviceIds,
    ::testing::Values(MissingRow{"AllPresent", {{"{ab}"}, {"{cd}", "\\\\.\\DISPLAY3"}}, {}},
                      MissingRow{"UpperCaseMatches", {{"{AB}"}}, {}},
                      MissingRow{"TrailingBlankIsMissing", {{"{ab} "}}, {"{ab} "}},
                      MissingRow{"SortedUniqueAsStored", {{"{z}", "{Y}"}, {"{z}"}, {"", "{ab}"}}, {"{Y}", "{z}"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ApplySnapshot, EmptyTopologyHasNoMissingIdsAndEnumeratesNothing) {
  // With no id to look for, the answer is known without asking the display device; a group that
  // holds just an empty id counts the same.
  EXPECT_CALL(*display, enumAvailableDevices(_)).Times(0);
  EXPECT_TRUE(snapshot_device_ids(*state, {}).empty());
  EXPECT_TRUE(snapshot_device_ids(*state, {{""}, {}}).empty());
}

// Shared by the tests below as the file that passes: both displays have a mode, {a} has HDR on and
// {b} is primary, so excluding {b} takes the primary away too.
constexpr const char* kSoundFile =
    "{ \"topology\": [[\"{a}\"], [\"{b}\"]], \"modes\": {\"{a}\": {\"w\": 1920, \"h\": 1080, \"num\": 60, \"den\": 1},"
    " \"{b}\": {\"w\": 800, \"h\": 600, \"num\": 60, \"den\": 1}}, \"hdr\": {\"{a}\": \"on\"}, \"primary\": \"{b}\" }";

struct RemovalRow {
  const char* name;
  const char* content;
  bool stack_builds;
  const char* warning;
};

class PrepareSessionSnapshotRemoval : public testing::SnapshotFixture,
                                      public ::testing::WithParamInterface<RemovalRow> {};

TEST_P(PrepareSessionSnapshotRemoval, WarnsAndDeletesAFileThatCannotServe) {
  make_state(GetParam().stack_builds);
  two_extended_displays();
  const auto path = file("display_session_current.json");
  write_file(path, GetParam().content);
  EXPECT_FALSE(prepare_session_snapshot(*state, path));
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(log.count(std::string("3|") + GetParam().warning + path_to_utf8(path)), 1u);
}

// Two different warnings end in the same removal. No topology member, or groups that are all
// empty, counts as unparsable; a topology that is there but has no mode entry, or a group of three
// ids with {a} repeated in capitals, counts as invalid.
INSTANTIATE_TEST_SUITE_P(
    Files, PrepareSessionSnapshotRemoval,
    ::testing::Values(RemovalRow{"NoTopology", "{\"modes\": {\"{a}\": {\"w\": 1}}}", true,
                                 "Existing session snapshot could not be parsed; removing path="},
                      RemovalRow{"NoModeEntry", "{\"topology\": [[\"{a}\"]], \"modes\": {}}", true,
                                 "Existing session snapshot is invalid (topology or modes missing); removing path="},
                      RemovalRow{"GroupOfThree",
                                 "{\"topology\": [[\"{a}\",\"{b}\",\"{A}\"]], \"modes\": {\"{a}\": {\"w\": 1}}}", true,
                                 "Existing session snapshot is invalid (topology or modes missing); removing path="},
                      RemovalRow{"EmptyGroupsOnly", "{\"topology\": [[], []], \"modes\": {\"{a}\": {\"w\": 1}}}", true,
                                 "Existing session snapshot could not be parsed; removing path="}),
    [](const auto& info) { return std::string(info.param.name); });

// Not the text the helper writes (a hand edit gone wrong): it serves no restore as it stands, and
// stays for whoever can mend it.
struct NoSnapshotFileRow {
  const char* name;
  std::string content;
  const char* reason;
};

class PrepareNoSnapshotFile : public testing::SnapshotFixture,
                              public ::testing::WithParamInterface<NoSnapshotFileRow> {};

TEST_P(PrepareNoSnapshotFile, WarnsAndKeepsTheFile) {
  two_extended_displays();
  const auto path = file("display_session_current.json");
  write_file(path, GetParam().content);
  EXPECT_FALSE(prepare_session_snapshot(*state, path));
  EXPECT_EQ(read_file(path), GetParam().content);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u) << log.text();
  EXPECT_TRUE(lines[0].starts_with("3|Existing session snapshot is not a snapshot file (")) << lines[0];
  EXPECT_NE(lines[0].find(GetParam().reason), std::string::npos) << lines[0];
  EXPECT_TRUE(lines[0].ends_with("); keeping path=" + path_to_utf8(path))) << lines[0];
}

// 99999999999 is above 4294967295, the largest 32-bit unsigned value, and is refused rather than
// cut down. In the last row the text before the NUL is a complete good snapshot; the bytes after
// it are enough to refuse the whole file.
INSTANTIATE_TEST_SUITE_P(
    Files, PrepareNoSnapshotFile,
    ::testing::Values(NoSnapshotFileRow{"MalformedNumber",
                                        "{\"topology\": [[\"{a}\"]], \"modes\": {\"{a}\": {\"w\": -}}}", "not JSON"},
                      NoSnapshotFileRow{"NumberTooLarge",
                                        "{\"topology\": [[\"{a}\"]], \"modes\": {\"{a}\": {\"w\": 99999999999}}}",
                                        "from 0 to 4294967295"},
                      NoSnapshotFileRow{"TextAfterANulByte", std::string(kSoundFile) + '\0' + "{}", "a NUL byte"}),
    [](const auto& info) { return std::string(info.param.name); });

class PrepareSessionSnapshot : public testing::SnapshotFixture {};

TEST_F(PrepareSessionSnapshot, KeepsASoundFileByteForByte) {
  two_extended_displays();
  const auto path = file("display_session_current.json");
  write_file(path, kSoundFile);
  EXPECT_TRUE(prepare_session_snapshot(*state, path));
  EXPECT_EQ(read_file(path), kSoundFile);
  EXPECT_TRUE(log.lines().empty());
}

// A display that is only absent for now (a TV switched off at logon), or a display stack that
// could not be built, says nothing about the file: it is the user's only record of the layout.
struct KeptRow {
  const char* name;
  const char* content;
  bool stack_builds;
  std::vector<velkor::EnumeratedDevice> devices;
  std::string line;  // the one line logged, the path appended
};

class PrepareSessionSnapshotKeeps : public testing::SnapshotFixture, public ::testing::WithParamInterface<KeptRow> {};

TEST_P(PrepareSessionSnapshotKeeps, KeepsTheFileByteForByte) {
  make_state(GetParam().stack_builds);
  scene.devices = GetParam().devices;
  const auto path = file("display_session_current.json");
  write_file(path, GetParam().content);
  // True although no named display could be confirmed: the caller is told that the file can still
  // serve.
  EXPECT_TRUE(prepare_session_snapshot(*state, path));
  EXPECT_EQ(read_file(path), GetParam().content);
  EXPECT_EQ(log.count(GetParam().line + path_to_utf8(path)), 1u) << log.text();
}

// The first and third rows list no devices and differ in stack_builds alone. Without a display
// stack the empty list says nothing about the displays, which is why that row expects its own
// warning.
INSTANTIATE_TEST_SUITE_P(
    Files, PrepareSessionSnapshotKeeps,
    ::testing::Values(
        KeptRow{"AllDisplaysAbsent",
                kSoundFile,
                true,
                {},
                "2|Existing session snapshot names no display present now; keeping it until they return: path="},
        KeptRow{"OtherDisplaysPresent",
                kSoundFile,
                true,
                {device("{x}", true)},
                "2|Existing session snapshot names no display present now; keeping it until they return: path="},
        KeptRow{"StackFailed",
                kSoundFile,
                false,
                {},
                "3|Existing session snapshot kept unchecked; the display stack is not available: path="}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PrepareSessionSnapshot, OneDisplayAbsentKeepsItInTheFile) {
  // {b} is absent, and one named display that is present is enough. Absence filters nothing: {b}
  // stays in the file and remains its primary, and no line is logged.
  scene.devices = {device("{a}", true)};
  const auto path = file("display_session_previous.json");
  write_file(path, kSoundFile);
  EXPECT_TRUE(prepare_session_snapshot(*state, path));
  EXPECT_EQ(read_file(path), kSoundFile);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(PrepareSessionSnapshot, AnExcludedDisplayIsFilteredOutAndTheFileRewritten) {
  two_extended_displays();
  // Stored as {b}, the form the log line below shows. Dropping {b} takes its mode and the primary
  // name out of the rewritten file, since {b} was the primary.
  set_snapshot_exclusions(*state, {" {B} "});
  const auto path = file("display_session_previous.json");
  write_file(path, kSoundFile);
  EXPECT_TRUE(prepare_session_snapshot(*state, path));
  EXPECT_EQ(
      read_file(path),
      snapshot_text(DisplaySnapshot{
          {{"{a}"}}, {{"{a}", mode(1920, 1080, 60, 1)}}, {{"{a}", velkor::HdrState::Enabled}}, "", std::nullopt}));
  EXPECT_EQ(log.lines(), (Lines{"2|Filtering devices from session snapshot: " + path_to_utf8(path),
                                "2|Excluded devices removed from session snapshot: [{b}]"}));
}

TEST_F(PrepareSessionSnapshot, EveryDisplayExcludedRemovesTheFile) {
  two_extended_displays();
  // Unlike absent displays, which leave the file in place, a full exclusion removes it: both ids
  // are present here and nothing is left to restore.
  set_snapshot_exclusions(*state, {"{a}", "{b}"});
  const auto path = file("display_session_current.json");
  write_file(path, kSoundFile);
  EXPECT_FALSE(prepare_session_snapshot(*state, path));
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(log.lines(), Lines{"3|Existing session snapshot rejected: no applicable devices remain after filtering; "
                               "removing path=" +
                               path_to_utf8(path)});
}

TEST_F(PrepareSessionSnapshot, ALinkIsRemovedAndWhatItPointsAtIsLeftAlone) {
  two_extended_displays();
  const auto target = file("elsewhere.json");
  write_file(target, kSoundFile);
  const auto path = file("display_session_current.json");
  std::error_code ec;
  std::filesystem::create_symlink(target, path, ec);
  // Creating a link can need rights the test account lacks, notably on Windows; the test is then
  // skipped, not failed.
  if (ec) {
    GTEST_SKIP() << "no file links here: " << ec.message();
  }
  EXPECT_FALSE(prepare_session_snapshot(*state, path));
  // symlink_status looks at the entry itself. A plain exists(path) would follow the link and could
  // not tell a removed link from a dangling one.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
  EXPECT_EQ(read_file(target), kSoundFile);
  EXPECT_EQ(log.count("3|Refusing snapshot file that is a link or reparse point: path="), 1u);
}

TEST_F(PrepareSessionSnapshot, MissingFileIsReportedAsUnparsable) {
  const auto path = file("display_session_current.json");
  EXPECT_FALSE(prepare_session_snapshot(*state, path));
  // A missing file is reported like one without a topology: the same warning, although there is
  // nothing to remove.
  EXPECT_EQ(log.count("3|Existing session snapshot could not be parsed; removing path=" + path_to_utf8(path)), 1u);
}

}  // namespace
}  // namespace display_helper
