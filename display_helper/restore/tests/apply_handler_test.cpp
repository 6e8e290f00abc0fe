/*
 * Runs the Apply side of the helper against scripted displays and checks what it answers, logs,
 * records and leaves running. Table-driven cases cover the helpers that pick extension keys out of
 * a payload, compare refresh rates, choose follow-up delays and check HDR. The remaining cases
 * send a payload through handle_apply, with mocks for the display and settings manager and a
 * platform that counts its calls. A successful Apply leaves threads behind that use the same
 * mocks, so a case that counts calls or lends locals to a mock first joins the post-apply task and
 * then stops the delayed re-apply.
 */
#include "display_helper/restore/apply_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "display_helper/restore/post_apply.h"
#include "display_helper/restore/restore_polling.h"
#include "display_helper/restore/tests/restore_attempt_test_support.h"
#include "display_helper/snapshots/device_exclusions.h"
#include "display_helper/snapshots/restore_record.h"
#include "display_helper/snapshots/snapshot_apply.h"
#include "display_helper/state/service_state.h"
#include "win32/testing/wait_until.h"

namespace display_helper {
namespace {

using ::testing::_;
using testing::mode;
using ::testing::Return;
using win32::testing::wait_until;

// ---- Extension keys ----

struct ExtractionCase {
  // Becomes the suffix of the generated test name, so it has to be unique within the table and
  // free of spaces and punctuation.
  const char* name;
  std::string payload;
  // What must be left for the configuration parser, compared as exact text. Once a key is taken
  // the rest is written out again without spaces, as the row with non-ASCII text shows; a payload
  // from which nothing is taken has to come back unchanged.
  std::string config_text;
  bool hdr_toggle;
  std::optional<std::string> virtual_layout;
  // Expected in the order the handler will see them, because the test compares index by index and
  // not as a set.
  std::vector<std::pair<std::string, velkor::Point>> positions;
  // No value and an empty list differ here: no value means the payload said nothing about
  // exclusions, while an empty list is an answer that replaces the earlier one.
  std::optional<std::vector<std::string>> exclusions;
  // Has no value both when the key was left in the text and when it was taken but held no usable
  // group; config_text tells the two apart.
  std::optional<velkor::ActiveTopology> topology;
  // Three states: without a value the payload carried no usable flag, and the flag already in
  // ServiceState must stay as it is.
  std::optional<bool> golden;
};

// The fixture holds no state, since extract_apply_extensions depends on the payload alone.
class ExtensionExtraction : public ::testing::TestWithParam<ExtractionCase> {};

TEST_P(ExtensionExtraction, TakesAcceptedKeysAndLeavesTheRest) {
  const auto& row = GetParam();
  const auto result = extract_apply_extensions(row.payload);
  EXPECT_EQ(result.config_text, row.config_text);
  EXPECT_EQ(result.extensions.hdr_toggle, row.hdr_toggle);
  EXPECT_EQ(result.extensions.virtual_layout, row.virtual_layout);
  // Asserted and not just expected: with a shorter result the loop below would index past its end.
  ASSERT_EQ(result.extensions.monitor_positions.size(), row.positions.size());
  for (std::size_t i = 0; i < row.positions.size(); ++i) {
    EXPECT_EQ(result.extensions.monitor_positions[i].first, row.positions[i].first);
    EXPECT_EQ(result.extensions.monitor_positions[i].second.x, row.positions[i].second.x);
    EXPECT_EQ(result.extensions.monitor_positions[i].second.y, row.positions[i].second.y);
  }
  EXPECT_EQ(result.extensions.snapshot_exclusions, row.exclusions);
  EXPECT_EQ(result.extensions.requested_topology, row.topology);
  EXPECT_EQ(result.extensions.always_restore_from_golden, row.golden);
}

// Members of a configuration without the outer braces, so that a row can put extension keys in
// front. It is written without spaces because the rewritten text is compared byte for byte.
const std::string kConfig =
    R"("device_id":"{a}","device_prep":"EnsureActive","hdr_state":null,"refresh_rate":null,"resolution":null)";

// A wa_hdr_toggle that is not a boolean stops extraction, so even a valid golden flag after it
// stays in the text; a wrong kind under another key only affects that key. In the positions row
// {m} has a fraction, {n} lacks y and {q} is no object, so they drop out. {b} and {z} remain in id
// order, and the y of 4294967296, too large for 32 bits, comes out as 0. In the topology row the
// number 3, the empty group and the bare string go, leaving one group with {a}.
INSTANTIATE_TEST_SUITE_P(
    Payloads, ExtensionExtraction,
    ::testing::Values(
        ExtractionCase{
            "AllKeysTaken",
            R"({"wa_hdr_toggle":true,"tolvane_virtual_layout":"grid","tolvane_monitor_positions":{"{b}":{"x":1920,"y":0}},)"
            R"("tolvane_snapshot_exclude_devices":["{c}"],"tolvane_topology":[["{a}"],["{b}"]],)"
            R"("tolvane_always_restore_from_golden":true,)" +
                kConfig + "}",
            "{" + kConfig + "}",
            true,
            "grid",
            {{"{b}", {1920, 0}}},
            std::vector<std::string>{"{c}"},
            velkor::ActiveTopology{{"{a}"}, {"{b}"}},
            true},
        ExtractionCase{"HdrToggleNumberEndsExtraction",
                       R"({"wa_hdr_toggle":1,"tolvane_always_restore_from_golden":true,)" + kConfig + "}",
                       R"({"wa_hdr_toggle":1,"tolvane_always_restore_from_golden":true,)" + kConfig + "}",
                       false,
                       std::nullopt,
                       {},
                       std::nullopt,
                       std::nullopt,
                       std::nullopt},
        ExtractionCase{"HdrToggleNullEndsExtraction",
                       R"({"wa_hdr_toggle":null,"tolvane_topology":[["{a}"]]})",
                       R"({"wa_hdr_toggle":null,"tolvane_topology":[["{a}"]]})",
                       false,
                       std::nullopt,
                       {},
                       std::nullopt,
                       std::nullopt,
                       std::nullopt},
        ExtractionCase{
            "KeysOfOtherKindsStay",
            R"({"tolvane_always_restore_from_golden":"yes","tolvane_monitor_positions":[1],"tolvane_topology":{},"tolvane_virtual_layout":5})",
            R"({"tolvane_always_restore_from_golden":"yes","tolvane_monitor_positions":[1],"tolvane_topology":{},"tolvane_virtual_layout":5})",
            false,
            std::nullopt,
            {},
            std::nullopt,
            std::nullopt,
            std::nullopt},
        ExtractionCase{
            "UsablePositionsOnlyInKeyOrder",
            R"({"tolvane_monitor_positions":{"{z}":{"x":-1920,"y":4294967296},"{m}":{"x":1.5,"y":0},"{n}":{"x":1},"{b}":{"x":7,"y":8},"{q}":5}})",
            "{}",
            false,
            std::nullopt,
            {{"{b}", {7, 8}}, {"{z}", {-1920, 0}}},
            std::nullopt,
            std::nullopt,
            std::nullopt},
        ExtractionCase{"IdsAreTrimmedAndLoweredAndPositionsGoInIdOrder",
                       R"({"tolvane_monitor_positions":{"{B}":{"x":1,"y":2},"{a}":{"x":3,"y":4}},)"
                       R"("tolvane_topology":[[" {A}","{B} "]]})",
                       "{}",
                       false,
                       std::nullopt,
                       {{"{a}", {3, 4}}, {"{b}", {1, 2}}},
                       std::nullopt,
                       velkor::ActiveTopology{{"{a}", "{b}"}},
                       std::nullopt},
        ExtractionCase{"PositionsObjectWithNothingUsableIsStillTaken",
                       R"({"tolvane_monitor_positions":{"{a}":{"x":"1","y":2}}})",
                       "{}",
                       false,
                       std::nullopt,
                       {},
                       std::nullopt,
                       std::nullopt,
                       std::nullopt},
        ExtractionCase{"TopologyKeepsStringGroups",
                       R"({"tolvane_topology":[["{a}",3],[],"{b}"]})",
                       "{}",
                       false,
                       std::nullopt,
                       {},
                       std::nullopt,
                       velkor::ActiveTopology{{"{a}"}},
                       std::nullopt},
        ExtractionCase{"TopologyOfEmptyGroupsGivesNone",
                       R"({"tolvane_topology":[[]]})",
                       "{}",
                       false,
                       std::nullopt,
                       {},
                       std::nullopt,
                       std::nullopt,
                       std::nullopt},
        ExtractionCase{"ExclusionsAsStringEmptyTheList",
                       R"({"tolvane_snapshot_exclude_devices":"{a}"})",
                       "{}",
                       false,
                       std::nullopt,
                       {},
                       std::vector<std::string>{},
                       std::nullopt,
                       std::nullopt},
        ExtractionCase{"NotJsonStaysAsItIs",
                       R"({"device_id":)",
                       R"({"device_id":)",
                       false,
                       std::nullopt,
                       {},
                       std::nullopt,
                       std::nullopt,
                       std::nullopt},
        ExtractionCase{"ArrayStaysAsItIs",
                       R"([{"wa_hdr_toggle":true}])",
                       R"([{"wa_hdr_toggle":true}])",
                       false,
                       std::nullopt,
                       {},
                       std::nullopt,
                       std::nullopt,
                       std::nullopt},
        ExtractionCase{"NonAsciiWrittenAsItIs",
                       "{\"device_id\":\"\xC3\xA9\", \"wa_hdr_toggle\":false}",
                       "{\"device_id\":\"\xC3\xA9\"}",
                       false,
                       std::nullopt,
                       {},
                       std::nullopt,
                       std::nullopt,
                       std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Refresh-rate tolerance ----

struct RefreshCase {
  const char* name;
  // Holds either form a host may send: a plain number such as 59.94 or a fraction. Both have to be
  // compared with the fraction the display reports.
  velkor::DoubleOrRational requested;
  velkor::Rational current;
  bool matches;
};

class RefreshTolerance : public ::testing::TestWithParam<RefreshCase> {};

// The tolerance scales with the rate. 60000/1001 is about 59.94006, so 59.94 is off by roughly one
// millionth and matches, while 60 is off by about one thousandth and does not. At 144 Hz a
// difference of 0.01 is about 0.00007 of the rate and passes; 0.1 is about 0.0007 and fails.
TEST_P(RefreshTolerance, MatchesWithinARelativeTenThousandth) {
  EXPECT_EQ(refresh_rate_matches(GetParam().requested, GetParam().current), GetParam().matches);
}

// A zero denominator on either side has to give a mismatch and not a division; the two rows for it
// cover the requested and the current rate separately.
INSTANTIATE_TEST_SUITE_P(
    Rates, RefreshTolerance,
    ::testing::Values(RefreshCase{"NtscDoubleMatchesFraction", 59.94, {60000, 1001}, true},
                      RefreshCase{"WholeSixtyMissesNtsc", velkor::Rational{60, 1}, {60000, 1001}, false},
                      RefreshCase{"UnreducedFractionsMatch", velkor::Rational{120, 2}, {60, 1}, true},
                      RefreshCase{"RequestedZeroDenominator", velkor::Rational{60, 0}, {60, 1}, false},
                      RefreshCase{"CurrentZeroDenominator", 60.0, {60, 0}, false},
                      RefreshCase{"HighRateInsideTolerance", 144.01, {144, 1}, true},
                      RefreshCase{"HighRateOutsideTolerance", 144.1, {144, 1}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The handler over a scripted desk ----

class ApplyHandler : public testing::RestoreFixture {
 protected:
  // Puts the two displays in place first, because the lines after it index scene.devices. Tests
  // that need validation to fail replace the platform built here.
  ApplyHandler() {
    two_extended_displays();
    // The settings planning starts from the primary display the library enumerates.
    scene.devices[0].info = velkor::EnumeratedDeviceInfo{};
    // Exactly one of the two displays is marked primary; the other gets enumerated info with the
    // flag left at its default.
    scene.devices[0].info->primary = true;
    scene.devices[1].info = velkor::EnumeratedDeviceInfo{};
    platform = recording_platform();
  }

  // Reads state and platform at the time of the call, so a test may rebuild either of them
  // beforehand. The handler's message ends up in error.
  bool apply(const std::string& payload) { return handle_apply(*state, platform, payload, error); }

  HelperPlatform platform;
  // Starts out non-empty so that a test expecting an empty error proves the handler cleared it,
  // and not merely that nobody wrote to it.
  std::string error{"stale"};
};

// Asks for the mode that {a} already has on the scripted desk, so the read-back holds without any
// mock changing the scene. Tests cut off its first character to put extension keys in front, and
// search for exact pieces of it to replace, so spacing and key order matter.
const std::string kHoldingConfig =
    R"({"device_id":"{a}","device_prep":"VerifyOnly","hdr_state":null,"refresh_rate":{"type":"double","value":60.0},"resolution":{"height":1080,"width":1920}})";

// Cancelling the restore does not depend on a usable configuration: the Apply message alone ends
// polling and withdraws the request, even though parsing then fails.
TEST_F(ApplyHandler, EmptyObjectFailsYetCancelsRestoreAndClearsRevert) {
  // Arms the state directly and not through arm_restore, which gives a restore that counts as
  // polling without a thread running for it.
  state->restore.arm({}, clock->steady_ms());
  EXPECT_FALSE(apply("{}"));
  EXPECT_EQ(error, "Invalid display configuration payload");
  EXPECT_FALSE(state->restore.polling());
  EXPECT_FALSE(state->restore.requested());
  EXPECT_FALSE(state->has_last_applied_config());
  // Nothing reached the displays: no restore is owed for it.
  EXPECT_FALSE(state->restore.owed());
  // The text ends at the colon because the parser's own message follows; the count accepts a line
  // that continues after it.
  EXPECT_EQ(log.count("4|Failed to parse SingleDisplayConfiguration JSON: "), 1u);
}

// Extension keys take effect before the configuration is parsed, so a payload made of nothing else
// still changes the state while the Apply itself reports failure.
TEST_F(ApplyHandler, KeysAloneChangeExclusionsAndGoldenFlagThenFail) {
  EXPECT_FALSE(apply(R"({"tolvane_snapshot_exclude_devices":[" {B} "],"tolvane_always_restore_from_golden":true})"));
  EXPECT_EQ(error, "Invalid display configuration payload");
  // The id was sent as " {B} "; it is stored trimmed and in lower case, the form in which ids are
  // compared.
  EXPECT_EQ(copy_snapshot_exclusions(*state), std::vector<std::string>{"{b}"});
  EXPECT_TRUE(state->always_restore_from_golden);

  // A later Apply without the key leaves the flag as the host set it.
  EXPECT_TRUE(apply(kHoldingConfig));
  EXPECT_TRUE(state->always_restore_from_golden);
  EXPECT_EQ(copy_snapshot_exclusions(*state), std::vector<std::string>{"{b}"});
}

// The JSON library reads up to a NUL byte as if the text ended there: a whole configuration with
// an extension key, then a NUL and junk, is still not one JSON value, and nothing of it counts.
TEST_F(ApplyHandler, PayloadWithTextAfterANulIsNotJson) {
  EXPECT_CALL(*manager, applySettings(_)).Times(0);
  // The NUL is appended as a char, because a string literal containing it would be cut off there
  // when joined. substr(1) drops the opening brace of the configuration, which the prefix has
  // already supplied.
  const std::string payload =
      R"({"tolvane_always_restore_from_golden":true,)" + kHoldingConfig.substr(1) + '\0' + R"(,"junk"})";
  EXPECT_FALSE(apply(payload));
  EXPECT_EQ(error, "Invalid display configuration payload");
  EXPECT_FALSE(state->always_restore_from_golden);
  EXPECT_FALSE(state->has_last_applied_config());
  EXPECT_FALSE(state->restore.owed());
  // No logon task either: the payload is refused before any step that prepares for a change.
  EXPECT_EQ(calls.create_task.load(), 0);
}

// Ids are UUID texts: the display "{a}" is the one a host names " {A} ", as in its device lists.
TEST_F(ApplyHandler, DeviceIdIsComparedAsTheDeviceListsCompareIds) {
  // The matcher looks at the id that reaches the library, so normalising has to happen before the
  // settings call and not just in the helper's own comparisons.
  EXPECT_CALL(*manager, applySettings(::testing::Field(&velkor::SingleDisplayConfiguration::device_id, "{a}")))
      .Times(1);
  std::string payload = kHoldingConfig;
  // The 5 replaced characters are {a} together with its two quotes.
  payload.replace(payload.find(R"("{a}")"), 5, R"(" {A} ")");
  EXPECT_TRUE(apply(payload));
  // The post-apply task is joined first because it can start a delayed re-apply; in the opposite
  // order, one could appear after the stop and go on calling the mocks.
  join_post_apply(*state);
  state->stop_delayed_reapply();
  // No failed attempt in the log means that the read-back found the display under the normalised
  // id.
  EXPECT_EQ(log.count("3|Display helper: verification attempt #"), 0u);
  ASSERT_TRUE(state->has_last_applied_config());
  EXPECT_EQ(state->last_applied_config_copy()->device_id, "{a}");
}

TEST_F(ApplyHandler, HoldingConfigurationIsVerifiedTwiceAndAppliedOnce) {
  // Counts calls from background threads as well, so it also shows that the follow-up work finds
  // the configuration holding and leaves it alone.
  EXPECT_CALL(*manager, applySettings(_)).Times(1);
  EXPECT_CALL(*display, getCurrentDisplayModes(_)).Times(::testing::AtLeast(2));
  const auto before = clock->steady_ms();
  EXPECT_TRUE(apply(kHoldingConfig));
  EXPECT_TRUE(error.empty());
  join_post_apply(*state);
  state->stop_delayed_reapply();
  // Between the two confirming reads the handler waits 250 ms on the test's clock; less would mean
  // that the second read came too early to notice a mode that reverts.
  EXPECT_GE(clock->steady_ms() - before, 250);
  EXPECT_EQ(calls.create_task.load(), 1);
  EXPECT_EQ(log.count("2|Scheduled task creation result: SUCCESS"), 1u);
  EXPECT_EQ(log.count("3|Display helper: verification attempt #"), 0u);
  ASSERT_TRUE(state->has_last_applied_config());
  EXPECT_EQ(state->last_applied_config_copy()->device_id, "{a}");
  // Equal to the time before the call, so the stamp is taken ahead of the 250 ms wait and not at
  // the end of the Apply.
  EXPECT_EQ(state->last_apply_ms.load(), before);
  // The display already had that mode: the Apply changed nothing and owes no restore.
  EXPECT_FALSE(state->restore.owed());
}

// When the helper reads the state back: right after the apply, and once that holds again 250 ms
// later; a read that does not hold is followed at once by a re-apply and the next read right
// after it, with no wait between them.
TEST_F(ApplyHandler, StateIsReadBackAtOnceAnd250msLaterOrRightAfterEachReapply) {
  // A stream that already changed the displays: the layout from before its first change is kept,
  // and later Applies read nothing but their own confirmation.
  state->restore.begin_stream_change();
  // Background threads read modes and apply settings through the same mocks. Recording only calls
  // made on this thread keeps the handler's own timing exact and leaves the vector and the counter
  // without a second writer.
  const auto handler_thread = std::this_thread::get_id();
  std::vector<std::int64_t> reads;
  int applies = 0;
  ON_CALL(*display, getCurrentDisplayModes(_)).WillByDefault(::testing::Invoke([&](const velkor::DeviceIdSet& ids) {
    if (std::this_thread::get_id() == handler_thread) {
      reads.push_back(clock->steady_ms());
    }
    velkor::DeviceDisplayModeMap modes;
    for (const auto& id : ids) {
      modes.emplace(id, scene.modes.at(id));
    }
    return modes;
  }));
  ON_CALL(*manager, applySettings(_)).WillByDefault([&](const velkor::SingleDisplayConfiguration&) {
    if (std::this_thread::get_id() == handler_thread) {
      ++applies;
    }
    return velkor::ApplySettingsResult::Ok;
  });

  auto start = clock->steady_ms();
  ASSERT_TRUE(apply(kHoldingConfig));
  // The second read comes 250 ms after a first one that held, and it holds too, so no further read
  // or apply follows.
  EXPECT_EQ(reads, (std::vector<std::int64_t>{start, start + 250}));
  EXPECT_EQ(applies, 1);
  join_post_apply(*state);
  state->stop_delayed_reapply();

  // 1280x720 never holds on this desk.
  reads.clear();
  applies = 0;
  std::string never_holds = kHoldingConfig;
  // The 26 characters run from the opening quote of height to the last digit of 1920, leaving the
  // closing braces in place.
  never_holds.replace(never_holds.find(R"("height":1080,"width":1920)"), 26, R"("height":720,"width":1280)");
  start = clock->steady_ms();
  ASSERT_TRUE(apply(never_holds));
  EXPECT_EQ(reads, (std::vector<std::int64_t>{start, start}));
  // The sequence is apply, read, apply, read, apply: each of the two failed reads is answered by
  // one re-apply. The result of the third apply is not read here any more; the background retry
  // takes over.
  EXPECT_EQ(applies, 3);
  join_post_apply(*state);
  // The mocks hold references to locals of this test, so the threads have to be gone before it
  // returns.
  state->stop_delayed_reapply();
}

// With an empty id there is no display whose state could be read back, so both reads count as not
// holding. The Apply still succeeds, because the library accepted the settings; failing to confirm
// them only schedules more attempts.
TEST_F(ApplyHandler, ConfigurationWithoutDeviceIdIsAppliedButNeverConfirmed) {
  // The delayed re-apply thread keeps trying on its own; only the handler's applies count here.
  const auto handler_thread = std::this_thread::get_id();
  int handler_applies = 0;
  ON_CALL(*manager, applySettings(_)).WillByDefault([&](const velkor::SingleDisplayConfiguration&) {
    if (std::this_thread::get_id() == handler_thread) {
      ++handler_applies;
    }
    return velkor::ApplySettingsResult::Ok;
  });
  EXPECT_TRUE(
      apply(R"({"device_id":"","device_prep":"VerifyOnly","hdr_state":null,"refresh_rate":null,"resolution":null})"));
  join_post_apply(*state);
  state->stop_delayed_reapply();
  // The first apply plus one after each of the two failed reads.
  EXPECT_EQ(handler_applies, 3);
  EXPECT_EQ(log.count("3|Display helper: verification attempt #1 did not stick; retrying synchronously."), 1u);
  EXPECT_EQ(log.count("3|Display helper: verification attempt #2 did not stick; deferring to async retry."), 1u);
  EXPECT_EQ(log.count("3|Display helper: synchronous verification failed; scheduling async fallback."), 1u);
  EXPECT_TRUE(error.empty());
}

TEST_F(ApplyHandler, ReapplyThatSticksIsReportedAsSecondAttempt) {
  // The first apply does not take; the re-apply does.
  int applies = 0;
  ON_CALL(*manager, applySettings(_)).WillByDefault([&](const velkor::SingleDisplayConfiguration&) {
    // Only the second call changes the scene: the first read still finds the old mode and the
    // second finds 2560x1440. From then on the configuration holds, so the background checks add
    // no third call and the exact count below is stable.
    if (++applies == 2) {
      scene.modes["{a}"] = mode(2560, 1440, 144, 1);
    }
    return velkor::ApplySettingsResult::Ok;
  });
  EXPECT_TRUE(apply(
      R"({"device_id":"{a}","device_prep":"VerifyOnly","hdr_state":null,"refresh_rate":null,"resolution":{"height":1440,"width":2560}})"));
  join_post_apply(*state);
  state->stop_delayed_reapply();
  EXPECT_EQ(applies, 2);
  EXPECT_EQ(log.count("2|Display helper: verification succeeded on attempt #2 after re-apply."), 1u);
  EXPECT_GE(calls.refresh_shell.load(), 1);
}

// A failed validation is given one recovery of the display stack and one more try. The sequence is
// validate, recover, validate, refuse, which gives the counts of 2 and 1 below.
TEST_F(ApplyHandler, FailedValidationRecoversOnceThenRefuses) {
  // With false, the recording platform's validation refuses every configuration put to it, so the
  // recovery cannot change the outcome.
  platform = recording_platform(false);
  EXPECT_CALL(*manager, applySettings(_)).Times(0);
  // EnsureOnlyDisplay changes the topology, so the validate-only check decides.
  EXPECT_FALSE(apply(
      R"({"device_id":"{b}","device_prep":"EnsureOnlyDisplay","hdr_state":null,"refresh_rate":null,"resolution":null})"));
  EXPECT_EQ(error, "Display configuration failed validation");
  EXPECT_EQ(calls.recoveries.load(), 1);
  EXPECT_EQ(calls.validations.load(), 2);
  // Refusal comes before the logon task is created, so a rejected Apply leaves nothing behind to
  // undo.
  EXPECT_EQ(calls.create_task.load(), 0);
  // A refused configuration is not recorded: nothing may re-apply it later.
  EXPECT_FALSE(state->has_last_applied_config());
  EXPECT_EQ(state->last_apply_ms.load(), 0);
  EXPECT_FALSE(state->restore.owed());
  EXPECT_EQ(log.count("4|Display helper: configuration failed SDC_VALIDATE soft-test; not applying."), 1u);
}

// A refused configuration is never re-applied: the re-checks keep working from the last one that
// was applied.
TEST_F(ApplyHandler, RefusedConfigurationIsNeverReapplied) {
  ASSERT_TRUE(apply(kHoldingConfig));
  join_post_apply(*state);
  state->stop_delayed_reapply();
  // Swapped only after the threads of the first Apply have ended, so that none of them can meet
  // the refusing platform.
  platform = recording_platform(false);
  EXPECT_FALSE(apply(
      R"({"device_id":"{b}","device_prep":"EnsureOnlyDisplay","hdr_state":null,"refresh_rate":null,"resolution":null})"));
  ASSERT_TRUE(state->has_last_applied_config());
  EXPECT_EQ(state->last_applied_config_copy()->device_id, "{a}");

  // Windows undid the applied mode: the re-check puts back the applied configuration, not the
  // refused one.
  scene.modes["{a}"] = mode(1024, 768, 60, 1);
  std::vector<std::string> reapplied;
  ON_CALL(*manager, applySettings(_)).WillByDefault([&](const velkor::SingleDisplayConfiguration& config) {
    reapplied.push_back(config.device_id);
    return velkor::ApplySettingsResult::Ok;
  });
  // Never asked to stop; it only supplies the token the worker needs.
  std::stop_source stop;
  // Runs the worker on the test's own thread with a single delay. It makes one check and has
  // returned by the time the list of re-applied ids is read.
  delayed_reapply_worker(stop.get_token(), *state, platform, {std::chrono::milliseconds(750)});
  EXPECT_EQ(reapplied, std::vector<std::string>{"{a}"});
}

TEST_F(ApplyHandler, UnchangedTopologyNeedsNoValidateCall) {
  EXPECT_TRUE(apply(kHoldingConfig));
  EXPECT_EQ(calls.validations.load(), 0);
}

// Contrasts with a refused validation: here the settings call was made and came back with an
// error, so the preparations for a restore are already in place.
TEST_F(ApplyHandler, FailedApplyReportsTheHelperError) {
  ON_CALL(*manager, applySettings(_)).WillByDefault(Return(velkor::ApplySettingsResult::DisplayModesFailed));
  EXPECT_FALSE(apply(kHoldingConfig));
  EXPECT_EQ(error, "Helper failed to apply requested display configuration");
  // The result is logged as its numeric value, which is 4 for DisplayModesFailed.
  EXPECT_EQ(log.count("2|ApplySettings result: 4"), 1u);
  // The logon task exists although the apply failed, since a failed call may still have changed
  // the displays.
  EXPECT_EQ(calls.create_task.load(), 1);
  // Follow-up work starts only after an accepted apply.
  EXPECT_FALSE(state->post_apply_thread.joinable());
  // Not recorded, so never re-applied.
  EXPECT_FALSE(state->has_last_applied_config());
}

// A restore is owed from the first change an Apply makes, and the record of it is on disk before
// that change; an Apply that leaves the layout as it was takes both back.
struct OwedRow {
  const char* name;
  // Set apart from the result, because a failed apply may leave a change behind and a successful
  // one may change nothing. What counts for owing is the layout.
  bool changes_the_mode;
  velkor::ApplySettingsResult result;
  const char* extra_keys;  // inserted before the configuration's keys
  bool owed;
};

// WithParamInterface adds only the parameter. TestWithParam would bring in ::testing::Test a
// second time, next to the one the fixture already has.
class ApplyOwes : public ApplyHandler, public ::testing::WithParamInterface<OwedRow> {};

TEST_P(ApplyOwes, ARestoreOnlyWhenTheDisplaysChanged) {
  const auto& row = GetParam();
  applies_change_the_scene();
  std::optional<RestoreRecord> record_at_the_change;
  ON_CALL(*manager, applySettings(_)).WillByDefault([&](const velkor::SingleDisplayConfiguration&) {
    // Read from disk inside the settings call, which is the only moment that shows the record was
    // written before the change and not after it.
    record_at_the_change = read_restore_record(state->restore_record_path);
    if (row.changes_the_mode) {
      scene.modes["{a}"] = mode(2560, 1440, 60, 1);
    }
    return row.result;
  });
  // The return value is ignored, as the rows contain both accepted and failed applies.
  apply(std::string("{") + row.extra_keys + kHoldingConfig.substr(1));
  join_post_apply(*state);
  state->stop_delayed_reapply();
  // The same for every row, including those that end up owing nothing: the record is written as a
  // precaution and settled later.
  EXPECT_EQ(record_at_the_change, RestoreRecord::owed);
  EXPECT_EQ(state->restore.owed(), row.owed);
  // The file has to agree with the state in memory, because a helper started later can only go by
  // the file.
  EXPECT_EQ(read_restore_record(state->restore_record_path), row.owed ? RestoreRecord::owed : RestoreRecord::settled);
}

// In the last row the settings call leaves the modes alone and the position key moves {b} to x
// -3840 afterwards, so the comparison that settles the debt has to take positions into account.
INSTANTIATE_TEST_SUITE_P(Applies, ApplyOwes,
                         ::testing::Values(OwedRow{"ChangedNothing", false, velkor::ApplySettingsResult::Ok, "", false},
                                           OwedRow{"ChangedTheMode", true, velkor::ApplySettingsResult::Ok, "", true},
                                           OwedRow{"FailedAndUndidEverything", false,
                                                   velkor::ApplySettingsResult::DisplayModesFailed, "", false},
                                           OwedRow{"FailedAfterAChange", true,
                                                   velkor::ApplySettingsResult::HdrStatesFailed, "", true},
                                           OwedRow{"MovesDisplaysAfterwards", false, velkor::ApplySettingsResult::Ok,
                                                   R"("tolvane_monitor_positions":{"{b}":{"x":-3840,"y":0}},)", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A stream owes from its first change: a later Apply that changes nothing takes nothing back.
TEST_F(ApplyHandler, ALaterApplyOfTheStreamThatChangesNothingKeepsTheRestoreOwed) {
  applies_change_the_scene();
  // The request without a resolution assigns the current mode to itself. Testing the optional
  // first keeps it from being read while empty.
  ON_CALL(*manager, applySettings(_)).WillByDefault([&](const velkor::SingleDisplayConfiguration& config) {
    scene.modes["{a}"] =
        config.resolution && config.resolution->width == 2560 ? mode(2560, 1440, 60, 1) : scene.modes["{a}"];
    return velkor::ApplySettingsResult::Ok;
  });
  apply(R"({"device_id":"{a}","device_prep":"VerifyOnly","hdr_state":null,"refresh_rate":null,)"
        R"("resolution":{"height":1440,"width":2560}})");
  ASSERT_TRUE(state->restore.owed());
  // Sent without joining first, as an Apply stops the threads of the previous one itself. Compared
  // with the layout just before it, this one changes nothing; compared with the layout before the
  // stream, the displays still differ.
  apply(R"({"device_id":"{a}","device_prep":"VerifyOnly","hdr_state":null,"refresh_rate":null,"resolution":null})");
  join_post_apply(*state);
  state->stop_delayed_reapply();
  EXPECT_TRUE(state->restore.owed());
  EXPECT_EQ(read_restore_record(state->restore_record_path), RestoreRecord::owed);
}

TEST_F(ApplyHandler, FailedStackRefusesValidation) {
  // Replaces the state with one whose display stack is not usable. Validation then fails, but
  // unlike a refusal by the platform it leads to no recovery attempt.
  build_state(false);
  EXPECT_FALSE(apply(kHoldingConfig));
  EXPECT_EQ(error, "Display configuration failed validation");
  EXPECT_EQ(calls.recoveries.load(), 0);
}

TEST_F(ApplyHandler, RequestedTopologyIsSetBeforeTheSettings) {
  ::testing::InSequence order;
  // The groups keep the order of the payload, {b} before {a}. Under the sequence, a settings call
  // arriving before this one fails the test.
  EXPECT_CALL(*display, setTopology(velkor::ActiveTopology{{"{b}"}, {"{a}"}})).WillOnce(Return(true));
  EXPECT_CALL(*manager, applySettings(_)).WillOnce(Return(velkor::ApplySettingsResult::Ok));
  EXPECT_TRUE(apply(R"({"tolvane_topology":[["{b}"],["{a}"]],)" + kHoldingConfig.substr(1)));
}

TEST_F(ApplyHandler, ApplyCancelsRunningRestorePolling) {
  testing::write_file(state->golden_snapshot_path, testing::servable_snapshot_text());
  std::atomic<int> attempts{0};
  platform.attempt_restore = [&](ServiceState&, const HelperPlatform&, const RestoreCancelled&, std::stop_token) {
    ++attempts;
    // A failed attempt keeps the loop alive and sends it into its back-off, so the Apply has a
    // running thread to cancel.
    return false;
  };
  arm_restore(*state, platform, {});
  // Waiting for the second attempt shows that the loop is really repeating, and not merely that it
  // was started.
  ASSERT_TRUE(wait_until([&] { return attempts.load() >= 2; }));
  EXPECT_TRUE(apply(kHoldingConfig));
  EXPECT_EQ(state->restore.phase(), RestorePhase::idle);
  // The Apply has waited for the thread, not just asked it to stop; otherwise an attempt still
  // running could undo the new settings.
  EXPECT_FALSE(state->restore_poll_thread.joinable());
  EXPECT_EQ(log.count("1|Join completed for restore-poll after "), 1u);
  EXPECT_GE(calls.pump_stops.load(), 1);
}

// The post-apply task starts delayed re-applies and a re-apply after a lost host arms restore
// polling: the Apply stops each before the ones it can start.
TEST_F(ApplyHandler, StopsPostApplyThenReapplyThenRestorePolling) {
  // A stop callback runs on whichever thread requests the stop, so the list needs its own lock.
  std::mutex order_mutex;
  std::vector<std::string> order;
  const auto note = [&](const char* what) {
    std::lock_guard lock(order_mutex);
    order.emplace_back(what);
  };
  // Ends only when asked to stop. The limit of 30 seconds keeps a missed stop from hanging the
  // test forever; it then shows up as a missing entry in the order.
  const auto waits_for_stop = [](const std::stop_token& stop) {
    wait_until([&] { return stop.stop_requested(); }, std::chrono::seconds(30));
  };
  state->post_apply_thread = std::jthread(waits_for_stop);
  state->replace_delayed_reapply(std::jthread(waits_for_stop));
  state->restore_poll_thread = std::jthread(waits_for_stop);
  // The callbacks run inside the stop request, so the list shows the order of the requests and not
  // the order in which threads happen to finish. They belong to these first threads only: when the
  // Apply later puts new threads in the same places, stopping those adds nothing to the list.
  const std::stop_callback post_apply(state->post_apply_thread.get_stop_token(), [&] { note("post-apply"); });
  const std::stop_callback reapply(state->delayed_reapply_thread.get_stop_token(), [&] { note("reapply"); });
  const std::stop_callback restore(state->restore_poll_thread.get_stop_token(), [&] { note("restore-poll"); });
  EXPECT_TRUE(apply(kHoldingConfig));
  join_post_apply(*state);
  state->stop_delayed_reapply();
  EXPECT_EQ(order, (std::vector<std::string>{"post-apply", "reapply", "restore-poll"}));
}

// Only one thread drives the displays at a time: an Apply and a restore attempt never meet.
TEST_F(ApplyHandler, ApplyAndSnapshotApplyNeverDriveTheDisplaysAtOnce) {
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  // Raises most to the highest number of callers seen inside at once. A failed exchange reloads
  // seen, so the loop ends when this value is stored or another thread has stored one at least as
  // high. The 2 ms sleep keeps each call inside long enough for an overlap to show.
  const auto drive = [&] {
    const int now = ++inside;
    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    --inside;
  };
  ON_CALL(*manager, applySettings(_)).WillByDefault([&](const velkor::SingleDisplayConfiguration&) {
    drive();
    return velkor::ApplySettingsResult::Ok;
  });
  ON_CALL(*display, setTopology(_)).WillByDefault([&](const velkor::ActiveTopology&) {
    drive();
    return true;
  });
  ON_CALL(*display, setDisplayModesTemporarily(_)).WillByDefault([&](const velkor::DeviceDisplayModeMap&) {
    drive();
    return true;
  });
  velkor::SingleDisplayConfiguration config;
  config.device_id = "{a}";
  DisplaySnapshot snapshot;
  snapshot.topology = {{"{a}"}};
  snapshot.modes = {{"{a}", mode(1920, 1080, 60, 1)}};
  {
    // The jthread joins at the end of the block, before most is read and while the snapshot it
    // uses still exists.
    std::jthread restoring([&] {
      for (int i = 0; i < 20; ++i) {
        apply_snapshot(*state, snapshot);
      }
    });
    for (int i = 0; i < 20; ++i) {
      // Both sides are called directly, without handle_apply or the polling loop around them, so
      // the exclusion has to come from apply_settings and apply_snapshot themselves.
      apply_settings(*state, platform, config, std::nullopt);
    }
  }
  // A value of 2 would be an overlap, and 0 would mean that no call reached the mocks and the test
  // proved nothing.
  EXPECT_EQ(most.load(), 1);
}

struct DelaysCase {
  const char* name;
  std::optional<velkor::HdrState> hdr;
  std::vector<std::chrono::milliseconds> delays;
};

class FollowUpDelays : public ::testing::TestWithParam<DelaysCase> {};

// Compares the whole list, so the number of checks and their order count as much as the times.
TEST_P(FollowUpDelays, ThreeChecksOnlyWhenHdrIsTurnedOn) {
  velkor::SingleDisplayConfiguration config;
  config.hdr_state = GetParam().hdr;
  EXPECT_EQ(follow_up_delays_for(config), GetParam().delays);
}

using std::chrono::milliseconds;
// Turning HDR off gets the same single check at 750 ms as not mentioning HDR at all; only turning
// it on adds the checks with 2500 and 5500 ms.
INSTANTIATE_TEST_SUITE_P(Hdr, FollowUpDelays,
                         ::testing::Values(DelaysCase{"Enabled",
                                                      velkor::HdrState::Enabled,
                                                      {milliseconds(750), milliseconds(2500), milliseconds(5500)}},
                                           DelaysCase{"Disabled", velkor::HdrState::Disabled, {milliseconds(750)}},
                                           DelaysCase{"Absent", std::nullopt, {milliseconds(750)}}),
                         [](const auto& info) { return std::string(info.param.name); });

struct HdrVerifyCase {
  const char* name;
  // No value stands for a display whose HDR state cannot be told.
  std::optional<velkor::HdrState> current;
  bool verified;
};

class HdrVerification : public ApplyHandler, public ::testing::WithParamInterface<HdrVerifyCase> {};

// The configuration sets only the id and HDR, so neither resolution nor refresh rate can decide
// the result. An unknown state fails: something that could not be read must not pass as confirmed.
TEST_P(HdrVerification, RequestedHdrMustBeKnownAndEqual) {
  scene.hdr["{a}"] = GetParam().current;
  velkor::SingleDisplayConfiguration config;
  config.device_id = "{a}";
  config.hdr_state = velkor::HdrState::Enabled;
  EXPECT_EQ(verify_configuration(*state, config), GetParam().verified);
}

INSTANTIATE_TEST_SUITE_P(States, HdrVerification,
                         ::testing::Values(HdrVerifyCase{"Enabled", velkor::HdrState::Enabled, true},
                                           HdrVerifyCase{"Disabled", velkor::HdrState::Disabled, false},
                                           HdrVerifyCase{"Unknown", std::nullopt, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace display_helper
