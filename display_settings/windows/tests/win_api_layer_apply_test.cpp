#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "display_settings/testing/log_capture.h"
#include "display_settings/windows/tests/api_test_support.h"
#include "display_settings/windows/win_api_layer.h"

namespace velkor {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::FakePlatformApi;
using testing::LogCapture;
using Level = Logger::LogLevel;

// The layer with its queries scripted: setDisplayConfig and the recovery reach them through the
// interface, so these answers are the ones they see.
class ScriptedQueryLayer : public WinApiLayer {
 public:
  using WinApiLayer::WinApiLayer;

  std::optional<DisplayConfigQueryResult> queryDisplayConfig(QueryType type) const override {
    queried.push_back(type);
    return type == QueryType::Active ? active : all;
  }

  std::optional<DisplayConfigQueryResult> all;
  // Unset means that the query gave no result, which is not the same as a result without paths.
  // Forced enumeration must cope with both.
  std::optional<DisplayConfigQueryResult> active;
  mutable std::vector<QueryType> queried;
};

DisplayConfigQueryResult someConfiguration() {
  // One path and two modes in the split layout. The high word of each index picks the mode:
  // 0x0000FFFF the source mode at 0, 0x0001FFFF the target mode at 1. The order of the two modes
  // must match these words.
  return {{testing::makePath(1, 0, 0, 271, 0x0000FFFF, 0x0001FFFF, DISPLAYCONFIG_PATH_ACTIVE)},
          {testing::makeSourceMode(0, 1920, 1080, 0, 0),
           testing::makeModeOfType(271, DISPLAYCONFIG_MODE_INFO_TYPE_TARGET)}};
}

class ApplyFixture : public ::testing::Test {
 protected:
  ApplyFixture() {
    fake.api.setDisplayConfig = [this](UINT32 path_count, DISPLAYCONFIG_PATH_INFO* paths, UINT32 mode_count,
                                       DISPLAYCONFIG_MODE_INFO*, UINT32 flags) {
      calls.push_back(flags);
      // The pointers belong to the caller, so the paths are copied. A call without paths still
      // adds an empty entry, which keeps sent_paths and sent_mode_counts in step.
      sent_paths.emplace_back(paths, paths + path_count);
      sent_mode_counts.push_back(mode_count);
      // Looking up unscripted flags creates an empty queue, and an empty queue means success. So
      // {{kModeApply, {31}}} fails the first mode apply and lets the next one pass.
      auto& queue = answers[flags];
      if (queue.empty()) {
        return static_cast<LONG>(ERROR_SUCCESS);
      }
      const LONG answer = queue.front();
      queue.pop_front();
      return answer;
    };
    // Resets go into the same list as the SetDisplayConfig flags, so one comparison covers the
    // order across both functions. They add nothing to sent_paths, so after a reset its positions
    // no longer match those in calls.
    fake.api.changeDisplaySettingsExA = [this](LPCSTR device, DEVMODEA* mode, HWND window, DWORD flags, LPVOID param) {
      EXPECT_EQ(device, nullptr);
      EXPECT_EQ(mode, nullptr);
      EXPECT_EQ(window, nullptr);
      EXPECT_EQ(param, nullptr);
      calls.push_back(flags);
      return reset_result;
    };
  }

  ScriptedQueryLayer& layer() {
    if (!layer_) {
      layer_ = std::make_unique<ScriptedQueryLayer>(fake.api);
    }
    return *layer_;
  }

  FakePlatformApi fake;
  std::vector<UINT32> calls;
  std::vector<std::vector<DISPLAYCONFIG_PATH_INFO>> sent_paths;
  std::vector<UINT32> sent_mode_counts;
  std::map<UINT32, std::deque<LONG>> answers;
  LONG reset_result = DISP_CHANGE_SUCCESSFUL;

 private:
  // Declared last and so destroyed first, while the fake it was built from still exists.
  std::unique_ptr<ScriptedQueryLayer> layer_;
};

constexpr UINT32 kTopologyApply =
    SDC_TOPOLOGY_SUPPLIED | SDC_APPLY | SDC_ALLOW_PATH_ORDER_CHANGES | SDC_VIRTUAL_MODE_AWARE;
// kTopologyApply comes to 0xA090. Its validation swaps SDC_APPLY (0x80) for SDC_VALIDATE (0x40)
// and keeps the other bits, which gives 0xA050.
constexpr UINT32 kTopologyValidate = 0xA050;
constexpr UINT32 kModeApply = SDC_USE_SUPPLIED_DISPLAY_CONFIG | SDC_APPLY | SDC_VIRTUAL_MODE_AWARE;
// 0x80A0 after the same swap. The value equals kForceValidate, so both kinds of validation draw
// from one queue in answers, and only their position in calls tells them apart.
constexpr UINT32 kModeValidate = 0x8060;
// A forced mode enumeration is validated without SDC_FORCE_MODE_ENUMERATION, which Windows
// takes only beside SDC_APPLY: with the flags of a mode apply's validation.
constexpr UINT32 kForceValidate = 0x8060;
constexpr UINT32 kForceApply = 0x90A0;
// 0x8F, which is SDC_APPLY with the four topology bits that SDC_USE_DATABASE_CURRENT combines.
// Validating it therefore sends 0x4F.
constexpr UINT32 kDatabase = SDC_APPLY | SDC_USE_DATABASE_CURRENT;
constexpr UINT32 kCdsReset = CDS_RESET;

// The shape of the input helps decide what counts as a topology: SDC_USE_SUPPLIED_DISPLAY_CONFIG
// does with paths but no modes, and does not with modes or without paths. Only a topology is
// followed by recovery.
enum class Input { None, PathsOnly, PathsAndModes };

struct StageRow {
  const char* name;
  UINT32 flags;
  Input input;
  DisplayStackRecoveryBehavior behavior;
  bool all_query_has_paths;
  bool active_query_has_paths;
  std::map<UINT32, std::deque<LONG>> answers;
  std::vector<UINT32> expected_calls;
  LONG expected_result;
  std::vector<std::string> expected_lines;  // Stage lines, each behind the error text of line_code.
  const char* expected_debug;               // nullptr: no recovery decision line.
  LONG line_code{ERROR_GEN_FAILURE};
};

// ApplyFixture already derives from ::testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would add a second copy of that base.
class SetDisplayConfigStages : public ApplyFixture, public ::testing::WithParamInterface<StageRow> {};

TEST_P(SetDisplayConfigStages, RunInOrderWithTheirFlags) {
  const StageRow& row = GetParam();
  answers = row.answers;
  if (row.all_query_has_paths) {
    layer().all = someConfiguration();
  } else {
    layer().all = DisplayConfigQueryResult{};
  }
  if (row.active_query_has_paths) {
    layer().active = someConfiguration();
  }
  const std::string failure = layer().getErrorString(row.line_code);
  const auto request = someConfiguration();
  const std::vector<DISPLAYCONFIG_PATH_INFO> paths =
      row.input == Input::None ? std::vector<DISPLAYCONFIG_PATH_INFO>{} : request.paths;
  const std::vector<DISPLAYCONFIG_MODE_INFO> modes =
      row.input == Input::PathsAndModes ? request.modes : std::vector<DISPLAYCONFIG_MODE_INFO>{};
  LogCapture log{Level::Debug};

  const ScopedDisplayStackRecoveryBehavior behavior{row.behavior};
  const LONG result = layer().setDisplayConfig(paths, modes, row.flags);

  EXPECT_EQ(result, row.expected_result);
  EXPECT_THAT(calls, ElementsAreArray(row.expected_calls));
  for (const auto& line : row.expected_lines) {
    EXPECT_TRUE(log.contains(Level::Warning, failure + line)) << line;
  }
  for (const char* decision : {"SetDisplayConfig failure; skipping display stack recovery (behavior=skip).",
                               "SetDisplayConfig failure; skipping display stack recovery (non-topology apply)."}) {
    const bool expected = row.expected_debug != nullptr && std::string{row.expected_debug} == decision;
    EXPECT_EQ(log.contains(Level::Debug, decision), expected) << decision;
  }
  EXPECT_EQ(log.containsText("SetDisplayConfig detected failure; attempting display stack recovery."),
            std::find(row.expected_calls.begin(), row.expected_calls.end(), kDatabase) != row.expected_calls.end() &&
                row.flags != kDatabase);
}

constexpr auto kAttempt = DisplayStackRecoveryBehavior::Attempt;
constexpr auto kSkip = DisplayStackRecoveryBehavior::Skip;

INSTANTIATE_TEST_SUITE_P(
    Table, SetDisplayConfigStages,
    ::testing::Values(
        StageRow{"ValidateOnlyFailureRunsOneStage",
                 kTopologyValidate,
                 Input::PathsOnly,
                 kAttempt,
                 true,
                 true,
                 {{kTopologyValidate, {31}}},
                 {kTopologyValidate},
                 31,
                 {" while executing initial setDisplayConfig."},
                 nullptr},
        StageRow{"FailedValidationIsNotAppliedButForcesEnumeration",
                 kModeApply,
                 Input::PathsAndModes,
                 kAttempt,
                 true,
                 true,
                 {{kModeValidate, {31, 0, 31}}},
                 {kModeValidate, kForceValidate, kForceApply, kModeValidate},
                 31,
                 {" while executing initial setDisplayConfig validation.",
                  " while executing post-force-enumeration apply validation."},
                 "SetDisplayConfig failure; skipping display stack recovery (non-topology apply)."},
        StageRow{"SucceedsOnceModesWereEnumeratedAfresh",
                 kModeApply,
                 Input::PathsAndModes,
                 kAttempt,
                 true,
                 true,
                 {{kModeApply, {31}}},
                 {kModeValidate, kModeApply, kForceValidate, kForceApply, kModeValidate, kModeApply},
                 0,
                 {" while executing initial setDisplayConfig."},
                 nullptr},
        StageRow{"FailedForcedEnumerationEndsWithItsCode",
                 kModeApply,
                 Input::PathsAndModes,
                 kAttempt,
                 true,
                 true,
                 {{kModeApply, {31}}, {kForceValidate, {0, 5}}},
                 {kModeValidate, kModeApply, kForceValidate},
                 5,
                 {},
                 "SetDisplayConfig failure; skipping display stack recovery (non-topology apply)."},
        StageRow{"TopologyFailureUnderSkipSkipsRecovery",
                 kTopologyApply,
                 Input::PathsOnly,
                 kSkip,
                 true,
                 true,
                 {{kTopologyApply, {31, 31}}},
                 {kTopologyValidate, kTopologyApply, kForceValidate, kForceApply, kTopologyValidate, kTopologyApply},
                 31,
                 {" while executing initial setDisplayConfig.", " while executing post-force-enumeration apply."},
                 "SetDisplayConfig failure; skipping display stack recovery (behavior=skip)."},
        StageRow{"TopologyFailureUnderAttemptRecoversAndTriesOnceMore",
                 kTopologyApply,
                 Input::PathsOnly,
                 kAttempt,
                 true,
                 true,
                 {{kTopologyApply, {31, 31, 31}}},
                 {kTopologyValidate, kTopologyApply, kForceValidate, kForceApply, kTopologyValidate, kTopologyApply,
                  kDatabase, SDC_TOPOLOGY_INTERNAL | SDC_APPLY, kCdsReset, kForceValidate, kForceApply,
                  kTopologyValidate, kTopologyApply},
                 31,
                 {" while executing post-recovery setDisplayConfig."},
                 nullptr},
        // A topology Windows remembers nothing of is refused already when validated (1610); it is
        // a topology apply all the same, so recovery runs before the last try.
        StageRow{"UnrememberedTopologyUnderAttemptRecoversAndTriesOnceMore",
                 kTopologyApply,
                 Input::PathsOnly,
                 kAttempt,
                 true,
                 true,
                 {{kTopologyValidate, {1610, 1610, 1610}}},
                 {kTopologyValidate, kForceValidate, kForceApply, kTopologyValidate, kDatabase,
                  SDC_TOPOLOGY_INTERNAL | SDC_APPLY, kCdsReset, kForceValidate, kForceApply, kTopologyValidate},
                 1610,
                 {" while executing initial setDisplayConfig validation.",
                  " while executing post-force-enumeration apply validation.",
                  " while executing post-recovery setDisplayConfig validation."},
                 nullptr,
                 ERROR_BAD_CONFIGURATION},
        StageRow{"UnrememberedTopologyUnderSkipEndsWithItsCode",
                 kTopologyApply,
                 Input::PathsOnly,
                 kSkip,
                 true,
                 true,
                 {{kTopologyValidate, {1610, 1610}}},
                 {kTopologyValidate, kForceValidate, kForceApply, kTopologyValidate},
                 1610,
                 {" while executing initial setDisplayConfig validation."},
                 "SetDisplayConfig failure; skipping display stack recovery (behavior=skip).",
                 ERROR_BAD_CONFIGURATION},
        StageRow{"SuppliedPathsWithoutModesCountAsTopology",
                 kModeApply,
                 Input::PathsOnly,
                 kAttempt,
                 false,
                 false,
                 {{kModeApply, {31, 0}}},
                 {kModeValidate, kModeApply, kDatabase, SDC_TOPOLOGY_INTERNAL | SDC_APPLY, kCdsReset, kModeValidate,
                  kModeApply},
                 0,
                 {" while executing initial setDisplayConfig."},
                 nullptr},
        StageRow{"SuppliedConfigWithoutPathsIsNoTopology",
                 kModeApply,
                 Input::None,
                 kAttempt,
                 false,
                 false,
                 {{kModeApply, {31}}},
                 {kModeValidate, kModeApply},
                 31,
                 {},
                 "SetDisplayConfig failure; skipping display stack recovery (non-topology apply)."},
        StageRow{"DatabaseRestoreIsValidatedAsFourF",
                 kDatabase,
                 Input::None,
                 kAttempt,
                 true,
                 true,
                 {{0x4F, {31, 31}}},
                 {0x4F, kForceValidate, kForceApply, 0x4F},
                 31,
                 {" while executing initial setDisplayConfig validation."},
                 "SetDisplayConfig failure; skipping display stack recovery (non-topology apply)."},
        StageRow{"DatabaseRestoreUnderSkipNamesTheBehaviour",
                 kDatabase,
                 Input::None,
                 kSkip,
                 true,
                 true,
                 {{0x4F, {31, 31}}},
                 {0x4F, kForceValidate, kForceApply, 0x4F},
                 31,
                 {},
                 "SetDisplayConfig failure; skipping display stack recovery (behavior=skip)."},
        StageRow{"ActivePathsStandInWhenAllPathsAreUnreadable",
                 kModeApply,
                 Input::PathsAndModes,
                 kAttempt,
                 false,
                 true,
                 {{kModeApply, {31}}, {kForceApply, {31}}},
                 {kModeValidate, kModeApply, kForceValidate, kForceApply},
                 31,
                 {" while executing forced mode enumeration (active-only)."},
                 "SetDisplayConfig failure; skipping display stack recovery (non-topology apply)."},
        StageRow{"NoReadablePathsKeepTheFirstCode",
                 kModeApply,
                 Input::PathsAndModes,
                 kAttempt,
                 false,
                 false,
                 {{kModeApply, {31}}},
                 {kModeValidate, kModeApply},
                 31,
                 {},
                 "SetDisplayConfig failure; skipping display stack recovery (non-topology apply)."}),
    [](const auto& info) { return std::string{info.param.name}; });

// The Active query is a fallback for an All query without usable paths. Here All has a path, so
// the forced enumeration after the failed apply must not ask again.
TEST_F(ApplyFixture, ForcedEnumerationUsesAllPathsWithoutAskingForActiveOnes) {
  layer().all = someConfiguration();
  answers[kModeApply] = {31};
  static_cast<void>(layer().setDisplayConfig(someConfiguration().paths, someConfiguration().modes, kModeApply));
  EXPECT_THAT(layer().queried, ElementsAre(QueryType::All));
}

// 0x8060 is refused and the retry goes out as 0x0060, which has no scripted answer and passes. The
// apply that follows carries the flag again: dropping it holds for one stage, not for the rest of
// the call.
TEST_F(ApplyFixture, VirtualModeRefusalRetriesTheStageOnceWithoutTheFlag) {
  answers[kModeValidate] = {ERROR_INVALID_PARAMETER};
  const std::string invalid = layer().getErrorString(ERROR_INVALID_PARAMETER);
  LogCapture log{Level::Debug};

  EXPECT_EQ(layer().setDisplayConfig(someConfiguration().paths, someConfiguration().modes, kModeApply), 0);

  EXPECT_THAT(calls, ElementsAre(kModeValidate, kModeValidate & ~SDC_VIRTUAL_MODE_AWARE, kModeApply));
  EXPECT_TRUE(log.contains(Level::Warning, invalid + " while applying with SDC_VIRTUAL_MODE_AWARE during initial "
                                                     "setDisplayConfig validation; retrying without it."));
}

// ERROR_NOT_SUPPORTED starts the same retry as ERROR_INVALID_PARAMETER. Without
// SDC_VIRTUAL_MODE_AWARE, modeInfoIdx is one 32-bit index, so 0x0001FFFF would point far beyond
// the two modes; it has to shrink to its high word, 1.
TEST_F(ApplyFixture, RetryWithoutVirtualModesSendsTheClassicLayout) {
  answers[kModeValidate] = {ERROR_NOT_SUPPORTED};
  const auto request = someConfiguration();

  ASSERT_EQ(layer().setDisplayConfig(request.paths, request.modes, kModeApply), 0);

  ASSERT_EQ(sent_paths.size(), 3u);
  // First try: the split words as the caller holds them.
  EXPECT_EQ(sent_paths[0][0].sourceInfo.modeInfoIdx, 0x0000FFFFu);
  EXPECT_EQ(sent_paths[0][0].targetInfo.modeInfoIdx, 0x0001FFFFu);
  // The retry: whole indices, and no claim of the split layout.
  EXPECT_EQ(sent_paths[1][0].sourceInfo.modeInfoIdx, 0u);
  EXPECT_EQ(sent_paths[1][0].targetInfo.modeInfoIdx, 1u);
  EXPECT_EQ(sent_paths[1][0].flags & DISPLAYCONFIG_PATH_SUPPORT_VIRTUAL_MODE, 0u);
  // The next stage starts with the caller's flags and layout again.
  EXPECT_EQ(sent_paths[2][0].sourceInfo.modeInfoIdx, 0x0000FFFFu);
}

TEST_F(ApplyFixture, MissingIndicesBecomeTheClassicInvalidIndex) {
  auto request = someConfiguration();
  request.paths[0].sourceInfo.modeInfoIdx = 0xFFFF0003;  // clone group 3, no source mode
  request.paths[0].targetInfo.modeInfoIdx = DISPLAYCONFIG_PATH_MODE_IDX_INVALID;
  request.paths[0].flags |= DISPLAYCONFIG_PATH_SUPPORT_VIRTUAL_MODE;

  // These flags lack SDC_VIRTUAL_MODE_AWARE from the start, so the layout is converted for the
  // first call, with no refusal before it.
  ASSERT_EQ(layer().setDisplayConfig(request.paths, {}, SDC_VALIDATE | SDC_TOPOLOGY_SUPPLIED), 0);

  ASSERT_EQ(sent_paths.size(), 1u);
  // A high word of 0xFFFF has to become 0xFFFFFFFF; shifting it down alone would give 65535, an
  // ordinary index in the classic layout. Clone group 3 is lost, as that layout has no place for
  // it.
  EXPECT_EQ(sent_paths[0][0].sourceInfo.modeInfoIdx, DISPLAYCONFIG_PATH_MODE_IDX_INVALID);
  EXPECT_EQ(sent_paths[0][0].targetInfo.modeInfoIdx, DISPLAYCONFIG_PATH_MODE_IDX_INVALID);
  EXPECT_EQ(sent_paths[0][0].flags, static_cast<UINT32>(DISPLAYCONFIG_PATH_ACTIVE));
}

// 0xA050 gets ERROR_NOT_SUPPORTED and the retry, 0x2050, gets ERROR_INVALID_PARAMETER. That second
// code would start a retry if the flag were still set; now it ends the stage and is the one
// returned and logged.
TEST_F(ApplyFixture, SecondRefusalEndsTheStage) {
  answers[kTopologyValidate] = {ERROR_NOT_SUPPORTED};
  answers[kTopologyValidate & ~SDC_VIRTUAL_MODE_AWARE] = {ERROR_INVALID_PARAMETER};
  const std::string invalid = layer().getErrorString(ERROR_INVALID_PARAMETER);
  LogCapture log{Level::Debug};

  EXPECT_EQ(layer().setDisplayConfig(someConfiguration().paths, {}, kTopologyValidate), ERROR_INVALID_PARAMETER);

  EXPECT_THAT(calls, ElementsAre(kTopologyValidate, kTopologyValidate & ~SDC_VIRTUAL_MODE_AWARE));
  EXPECT_TRUE(log.contains(Level::Warning, invalid + " while executing initial setDisplayConfig."));
}

TEST_F(ApplyFixture, TimerNamesCountsAndFlags) {
  LogCapture log{Level::Debug};
  ASSERT_EQ(layer().setDisplayConfig(someConfiguration().paths, someConfiguration().modes, 0xA090), 0);
  EXPECT_TRUE(
      log.contains(Level::Debug, "WinApiLayer::setDisplayConfig (paths=1 modes=2 flags=0xa090) completed in 0 ms"));
}

struct JogRow {
  const char* name;
  std::map<UINT32, std::deque<LONG>> answers;
  LONG reset;
  std::vector<UINT32> expected_calls;
  std::vector<std::pair<Level, std::string>> expected_lines;  // "%E" stands for the error text of 31.
};

class RecoverDisplayStack : public ApplyFixture, public ::testing::WithParamInterface<JogRow> {};

// An All answer without paths leaves out the forced enumeration at the end, so the rows show just
// the database restore, the topology jog and the reset. A step that fails does not end the
// recovery.
TEST_P(RecoverDisplayStack, RunsEveryStepAndStopsTheJogAtTheFirstSuccess) {
  answers = GetParam().answers;
  reset_result = GetParam().reset;
  layer().all = DisplayConfigQueryResult{};
  const std::string failure = layer().getErrorString(ERROR_GEN_FAILURE);
  LogCapture log{Level::Info};

  layer().recoverDisplayStack();

  EXPECT_THAT(calls, ElementsAreArray(GetParam().expected_calls));
  std::vector<std::pair<Level, std::string>> expected;
  // Each pair is taken by value, since the parameter is const and %E has to be replaced in a copy.
  for (auto [level, text] : GetParam().expected_lines) {
    if (const auto at = text.find("%E"); at != std::string::npos) {
      text.replace(at, 2, failure);
    }
    expected.emplace_back(level, text);
  }
  std::vector<std::pair<Level, std::string>> seen;
  for (const auto& line : log.lines()) {
    seen.emplace_back(line.level, line.text);
  }
  // Unlike the stage table, this compares the whole captured log in order, so an extra, missing or
  // swapped line fails.
  EXPECT_THAT(seen, ElementsAreArray(expected));
  // All is asked for once and Active not at all: recovery has no fallback to active paths, as a
  // failed apply has.
  EXPECT_THAT(layer().queried, ElementsAre(QueryType::All));
}

// The jog tries 0x81 internal, 0x88 external, 0x84 extend and 0x82 clone, each a topology bit with
// SDC_APPLY, until one succeeds. In ExtendTopologySucceeds the first two get 31, 0x84 has no
// scripted answer and passes, and 0x82 is not sent. EveryStepFails goes through all four and still
// reaches the reset.
INSTANTIATE_TEST_SUITE_P(
    Table, RecoverDisplayStack,
    ::testing::Values(JogRow{"InternalTopologySucceeds",
                             {},
                             DISP_CHANGE_SUCCESSFUL,
                             {0x8F, 0x81, kCdsReset},
                             {{Level::Info, "SetDisplayConfig detected failure; attempting display stack recovery."},
                              {Level::Info, "SetDisplayConfig(SDC_USE_DATABASE_CURRENT) succeeded."},
                              {Level::Info, "SetDisplayConfig(topology jog) succeeded."},
                              {Level::Info, "ChangeDisplaySettingsExA with CDS_RESET succeeded."}}},
                      JogRow{"EveryStepFails",
                             {{0x8F, {31}}, {0x81, {31}}, {0x88, {31}}, {0x84, {31}}, {0x82, {31}}},
                             DISP_CHANGE_FAILED,
                             {0x8F, 0x81, 0x88, 0x84, 0x82, kCdsReset},
                             {{Level::Info, "SetDisplayConfig detected failure; attempting display stack recovery."},
                              {Level::Warning, "%E while executing SetDisplayConfig(SDC_USE_DATABASE_CURRENT)."},
                              {Level::Warning, "%E while executing SetDisplayConfig(topology jog)."},
                              {Level::Warning, "%E while executing SetDisplayConfig(topology jog)."},
                              {Level::Warning, "%E while executing SetDisplayConfig(topology jog)."},
                              {Level::Warning, "%E while executing SetDisplayConfig(topology jog)."},
                              {Level::Warning, "ChangeDisplaySettingsExA with CDS_RESET failed: -1"}}},
                      JogRow{"ExtendTopologySucceeds",
                             {{0x81, {31}}, {0x88, {31}}},
                             DISP_CHANGE_SUCCESSFUL,
                             {0x8F, 0x81, 0x88, 0x84, kCdsReset},
                             {{Level::Info, "SetDisplayConfig detected failure; attempting display stack recovery."},
                              {Level::Info, "SetDisplayConfig(SDC_USE_DATABASE_CURRENT) succeeded."},
                              {Level::Warning, "%E while executing SetDisplayConfig(topology jog)."},
                              {Level::Warning, "%E while executing SetDisplayConfig(topology jog)."},
                              {Level::Info, "SetDisplayConfig(topology jog) succeeded."},
                              {Level::Info, "ChangeDisplaySettingsExA with CDS_RESET succeeded."}}}),
    [](const auto& info) { return std::string{info.param.name}; });

TEST_F(ApplyFixture, RecoveryEndsWithAForcedEnumerationOfAllPaths) {
  layer().all = someConfiguration();
  // One answer for each of the two runs: the first validation passes, the second gets 31 and its
  // apply is not sent.
  answers[kForceValidate] = {0, 31};

  layer().recoverDisplayStack();
  layer().recoverDisplayStack();

  EXPECT_THAT(calls, ElementsAre(0x8F, 0x81, kCdsReset, kForceValidate, kForceApply,  // validated, applied
                                 0x8F, 0x81, kCdsReset, kForceValidate));             // refused, not applied
  // Index 3 is the kForceApply of the first run: 0x8F, 0x81 and kForceValidate take 0 to 2, and
  // the reset leaves no entry. It has to carry the path and both modes of the All answer.
  EXPECT_EQ(sent_paths[3].size(), 1u);
  EXPECT_EQ(sent_mode_counts[3], 2u);
}

TEST_F(ApplyFixture, RecoveryCallsCarryNoConfiguration) {
  layer().all = DisplayConfigQueryResult{};
  layer().recoverDisplayStack();
  // The entries belong to 0x8F and 0x81. Both name a topology for Windows to look up, so no paths
  // or modes go with them.
  ASSERT_EQ(sent_paths.size(), 2u);
  for (std::size_t i = 0; i < sent_paths.size(); ++i) {
    EXPECT_TRUE(sent_paths[i].empty());
    EXPECT_EQ(sent_mode_counts[i], 0u);
  }
}

}  // namespace
}  // namespace velkor
