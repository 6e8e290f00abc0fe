/*
 * Checks how WinApiLayer reads the Windows display configuration and turns error codes into text,
 * using scripted answers in place of the real platform calls. A test fills rows for the size call
 * and the query call, runs queryDisplayConfig, then compares the recorded calls, sleeps, log lines
 * and returned data. Together the tests pin a two-pass scheme: a virtual-mode-aware pass first,
 * then one without QDC_VIRTUAL_MODE_AWARE if the first gives no result. The dump tests also depend
 * on a fingerprint shared by the whole process, so a result seen through one layer object affects
 * what another one logs.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "display_settings/testing/log_capture.h"
#include "display_settings/windows/tests/api_test_support.h"
#include "display_settings/windows/win_api_layer.h"

namespace velkor {
namespace {

using ::testing::ElementsAre;
using testing::FakePlatformApi;
using ::testing::IsEmpty;
using testing::LogCapture;
using testing::ScriptedDisplayConfig;
using Level = Logger::LogLevel;

constexpr UINT32 kActiveVirtual = QDC_ONLY_ACTIVE_PATHS | QDC_VIRTUAL_MODE_AWARE;

// Log lines without the timer lines that every error text brings along.
std::vector<std::pair<Level, std::string>> messages(const LogCapture& log) {
  std::vector<std::pair<Level, std::string>> result;
  for (const auto& line : log.lines()) {
    // The match is on the text alone, so a timer line is dropped at whatever level it was logged.
    // The rest keeps its order, which lets ElementsAre also catch an unexpected extra message.
    if (line.text.find(" completed in ") == std::string::npos) {
      result.emplace_back(line.level, line.text);
    }
  }
  return result;
}

// Holds a fake platform, the script wired into it and one layer. A test fills the script before it
// queries. layer_ is declared last, so it is destroyed before the fake whose api it was built
// from.
class QueryDisplayConfigTest : public ::testing::Test {
 protected:
  QueryDisplayConfigTest() {
    // One display: source mode 0, target mode 1. Each test gets its own adapter so that the
    // process-wide fingerprint never hides a dump a test looks for.
    static DWORD next_adapter = 0x5000;
    // The increment comes before the read, so the first test in the process gets adapter 0x5001
    // and the next one 0x5002.
    const DWORD adapter = ++next_adapter;
    // In the split layout a mode-index word holds two 16-bit values. The source word 0x0000FFFF
    // means clone group 0xFFFF (invalid) and source mode 0; the target word 0x0001FFFF means
    // desktop image 0xFFFF (invalid) and target mode 1.
    config.split_paths = {testing::makePath(adapter, 0, 0, 271, 0xFFFF | (0u << 16), 0xFFFF | (1u << 16),
                                            DISPLAYCONFIG_PATH_ACTIVE | DISPLAYCONFIG_PATH_SUPPORT_VIRTUAL_MODE)};
    // The same display in the classic layout: without the virtual-mode flag the whole 32-bit word
    // is the index, so plain 0 and 1 point at the two modes below.
    config.classic_paths = {testing::makePath(adapter, 0, 0, 271, 0, 1, DISPLAYCONFIG_PATH_ACTIVE)};
    config.modes = {testing::makeSourceMode(0, 1920, 1080, 0, 0),
                    testing::makeModeOfType(271, DISPLAYCONFIG_MODE_INFO_TYPE_TARGET)};
    // Tests fill sizes and queries after this call, so the installed fake has to read the script
    // when a platform call comes in, not keep a snapshot of it.
    config.install(fake);
  }

  // Taken before a capture starts, so its own timer line stays out of the capture.
  std::string errorText(int code) { return layer().getErrorString(code); }

  WinApiLayer& layer() {
    // Built at first use and kept, so errorText and the queries of a test work on one instance.
    if (!layer_) {
      layer_ = std::make_unique<WinApiLayer>(fake.api);
    }
    return *layer_;
  }

  FakePlatformApi fake;
  ScriptedDisplayConfig config;

 private:
  std::unique_ptr<WinApiLayer> layer_;
};

TEST_F(QueryDisplayConfigTest, SystemWithoutVirtualModesIsAskedInClassicFormAtOnce) {
  config.sizes = {{ERROR_INVALID_PARAMETER, 0, 0}, {ERROR_SUCCESS, 1, 2}};
  config.queries = {{ERROR_SUCCESS}};
  const std::string invalid = errorText(ERROR_INVALID_PARAMETER);
  LogCapture log{Level::Debug};

  const auto result = layer().queryDisplayConfig(QueryType::Active);

  ASSERT_TRUE(result);
  // 0x12 is QDC_ONLY_ACTIVE_PATHS (0x2) plus QDC_VIRTUAL_MODE_AWARE (0x10), so the second call
  // drops just the virtual-mode bit. The refusal is treated as a missing feature, not a failure:
  // no sleep, and a Debug line instead of an Error.
  EXPECT_THAT(config.calls, ElementsAre("sizes 0x12", "sizes 0x2", "query 0x2 p=1 m=2"));
  EXPECT_THAT(fake.sleeps, IsEmpty());
  EXPECT_THAT(messages(log),
              ElementsAre(std::pair{
                  Level::Debug, invalid + " getting buffer sizes with QDC_VIRTUAL_MODE_AWARE; retrying without it."}));
  EXPECT_EQ(result->modes.size(), 2u);
}

TEST_F(QueryDisplayConfigTest, ClassicAnswerReachesTheCallerInTheSplitLayout) {
  config.sizes = {{ERROR_INVALID_PARAMETER, 0, 0}, {ERROR_SUCCESS, 1, 2}};
  config.queries = {{ERROR_SUCCESS}};

  const auto result = layer().queryDisplayConfig(QueryType::Active);

  ASSERT_TRUE(result);
  ASSERT_EQ(result->paths.size(), 1u);
  const auto& path = result->paths[0];
  // The classic words 0 and 1 must arrive in the upper halves, with 0xFFFF below them. The flag
  // has to be added too, or a caller would read the target word 0x0001FFFF as mode 131071.
  EXPECT_EQ(path.sourceInfo.sourceModeInfoIdx, 0u);
  EXPECT_EQ(path.sourceInfo.cloneGroupId, DISPLAYCONFIG_PATH_CLONE_GROUP_INVALID);
  EXPECT_EQ(path.targetInfo.targetModeInfoIdx, 1u);
  EXPECT_EQ(path.targetInfo.desktopModeInfoIdx, DISPLAYCONFIG_PATH_DESKTOP_IMAGE_IDX_INVALID);
  EXPECT_EQ(path.flags, DISPLAYCONFIG_PATH_ACTIVE | DISPLAYCONFIG_PATH_SUPPORT_VIRTUAL_MODE);
  EXPECT_EQ(result->modes[path.sourceInfo.sourceModeInfoIdx].infoType, DISPLAYCONFIG_MODE_INFO_TYPE_SOURCE);
  EXPECT_EQ(result->modes[path.targetInfo.targetModeInfoIdx].infoType, DISPLAYCONFIG_MODE_INFO_TYPE_TARGET);
}

TEST_F(QueryDisplayConfigTest, VirtualAwareAnswerIsHandedOnUnchanged) {
  config.sizes = {{ERROR_SUCCESS, 1, 2}};
  config.queries = {{ERROR_SUCCESS}};

  const auto result = layer().queryDisplayConfig(QueryType::Active);

  ASSERT_TRUE(result);
  ASSERT_EQ(result->paths.size(), 1u);
  EXPECT_EQ(0, std::memcmp(&result->paths[0], &config.split_paths[0], sizeof(DISPLAYCONFIG_PATH_INFO)));
}

// A driver without virtual modes answers a virtual-mode-aware query in the classic layout for
// its own paths: the path's flag, not the query's, says how to read its mode-index words.
TEST_F(QueryDisplayConfigTest, VirtualAwareAnswerConvertsOnlyItsClassicPaths) {
  const auto adapter = config.split_paths[0].sourceInfo.adapterId.LowPart;
  // This path points at entries 2 and 3, which the next two lines append, so their order matters.
  // Read as split, the word 2 would mean clone group 2 and source mode 0, and the caller would get
  // the 1920x1080 mode of the first display instead of 1280x1024.
  config.split_paths.push_back(testing::makePath(adapter, 0, 1, 272, 2, 3, DISPLAYCONFIG_PATH_ACTIVE));
  config.modes.push_back(testing::makeSourceMode(1, 1280, 1024, 1920, 0));
  config.modes.push_back(testing::makeModeOfType(272, DISPLAYCONFIG_MODE_INFO_TYPE_TARGET));
  config.sizes = {{ERROR_SUCCESS, 2, 4}};
  config.queries = {{ERROR_SUCCESS}};

  const auto result = layer().queryDisplayConfig(QueryType::Active);

  ASSERT_TRUE(result);
  ASSERT_EQ(result->paths.size(), 2u);
  EXPECT_EQ(0, std::memcmp(&result->paths[0], &config.split_paths[0], sizeof(DISPLAYCONFIG_PATH_INFO)));
  const auto& classic = result->paths[1];
  EXPECT_EQ(classic.sourceInfo.sourceModeInfoIdx, 2u);
  EXPECT_EQ(classic.sourceInfo.cloneGroupId, DISPLAYCONFIG_PATH_CLONE_GROUP_INVALID);
  EXPECT_EQ(classic.targetInfo.targetModeInfoIdx, 3u);
  EXPECT_EQ(classic.targetInfo.desktopModeInfoIdx, DISPLAYCONFIG_PATH_DESKTOP_IMAGE_IDX_INVALID);
  EXPECT_EQ(classic.flags, DISPLAYCONFIG_PATH_ACTIVE | DISPLAYCONFIG_PATH_SUPPORT_VIRTUAL_MODE);
  EXPECT_EQ(result->modes[classic.sourceInfo.sourceModeInfoIdx].sourceMode.width, 1280u);
}

TEST_F(QueryDisplayConfigTest, QueryRefusingVirtualModesSwitchesToCompatAfterOneSleep) {
  config.sizes = {{ERROR_SUCCESS, 1, 2}, {ERROR_SUCCESS, 1, 2}};
  config.queries = {{ERROR_NOT_SUPPORTED}, {ERROR_SUCCESS}};
  const std::string not_supported = errorText(ERROR_NOT_SUPPORTED);
  LogCapture log{Level::Debug};

  const auto result = layer().queryDisplayConfig(QueryType::Active);

  ASSERT_TRUE(result);
  EXPECT_THAT(config.calls, ElementsAre("sizes 0x12", "query 0x12 p=1 m=2", "sizes 0x2", "query 0x2 p=1 m=2"));
  // Unlike a refused size call, a refused query costs a 250 ms sleep before the switch. It also
  // counts as one attempt in the Error summary, although the second pass then succeeds.
  EXPECT_THAT(fake.sleptMilliseconds(), ElementsAre(250));
  EXPECT_THAT(
      messages(log),
      ElementsAre(
          std::pair{Level::Debug, not_supported + " querying with QDC_VIRTUAL_MODE_AWARE; retrying without it."},
          std::pair{Level::Error, not_supported + " failed to query display paths and modes (1 attempt)."}));
}

TEST_F(QueryDisplayConfigTest, PlainFailuresAreRetriedAndSummedUpBeforeTheResult) {
  // One size row is enough, because a plain failure repeats the query with the same buffer sizes.
  // 0x11 below is QDC_ALL_PATHS (0x1) plus the virtual-mode bit.
  config.sizes = {{ERROR_SUCCESS, 1, 2}};
  config.queries = {{ERROR_GEN_FAILURE}, {ERROR_GEN_FAILURE}, {ERROR_SUCCESS}};
  const std::string gen_failure = errorText(ERROR_GEN_FAILURE);
  LogCapture log{Level::Debug};

  const auto result = layer().queryDisplayConfig(QueryType::All);

  ASSERT_TRUE(result);
  EXPECT_THAT(config.calls,
              ElementsAre("sizes 0x11", "query 0x11 p=1 m=2", "query 0x11 p=1 m=2", "query 0x11 p=1 m=2"));
  EXPECT_THAT(fake.sleptMilliseconds(), ElementsAre(250, 250));
  // The summary counts the 2 failed attempts, not the 3 queries made. An Error line here does not
  // mean that the caller got no result.
  EXPECT_THAT(
      messages(log),
      ElementsAre(std::pair{Level::Error, gen_failure + " failed to query display paths and modes (2 attempts)."}));
}

TEST_F(QueryDisplayConfigTest, GrowingBuffersBackOffWithoutCountingFailures) {
  config.sizes = {{ERROR_SUCCESS, 0, 0}};
  config.queries = {{ERROR_INSUFFICIENT_BUFFER, 1, 0},
                    {ERROR_INSUFFICIENT_BUFFER, 0, 1},
                    {ERROR_INSUFFICIENT_BUFFER, 0, 2},
                    {ERROR_INSUFFICIENT_BUFFER, 2, 0},
                    {ERROR_INSUFFICIENT_BUFFER, 3, 0},
                    {ERROR_INSUFFICIENT_BUFFER, 4, 3},
                    {ERROR_SUCCESS}};
  LogCapture log{Level::Debug};

  const auto result = layer().queryDisplayConfig(QueryType::Active);

  ASSERT_TRUE(result);
  // The wait for a short buffer starts at 25 ms and doubles up to a ceiling: 25, 50, 100, 200,
  // 400, then 500 where doubling would give 800. The final query uses the counts named by the last
  // refusal, 4 paths and 3 modes.
  EXPECT_THAT(fake.sleptMilliseconds(), ElementsAre(25, 50, 100, 200, 400, 500));
  EXPECT_THAT(config.calls.back(), "query 0x12 p=4 m=3");
  EXPECT_THAT(messages(log), IsEmpty());
  // The buffers were larger than the answer: the result holds what the platform returned.
  EXPECT_EQ(result->paths.size(), 1u);
  EXPECT_EQ(result->modes.size(), 2u);
}

TEST_F(QueryDisplayConfigTest, ShortBufferWithoutNewCountsAsksForSizesAgain) {
  config.sizes = {{ERROR_SUCCESS, 0, 0}, {ERROR_SUCCESS, 1, 2}};
  // A row with just a code reports no new counts. There is nothing to resize to, so the layer
  // waits 25 ms and asks for the sizes again, keeping the virtual-mode bit because nothing refused
  // it.
  config.queries = {{ERROR_INSUFFICIENT_BUFFER}, {ERROR_SUCCESS}};

  const auto result = layer().queryDisplayConfig(QueryType::Active);

  ASSERT_TRUE(result);
  EXPECT_THAT(config.calls, ElementsAre("sizes 0x12", "query 0x12 p=0 m=0", "sizes 0x12", "query 0x12 p=1 m=2"));
  EXPECT_THAT(fake.sleptMilliseconds(), ElementsAre(25));
}

TEST_F(QueryDisplayConfigTest, FailedResizingEndsTheVirtualAwarePass) {
  config.sizes = {{ERROR_SUCCESS, 0, 0}, {ERROR_GEN_FAILURE, 0, 0}, {ERROR_SUCCESS, 1, 2}};
  config.queries = {{ERROR_INSUFFICIENT_BUFFER}, {ERROR_SUCCESS}};
  LogCapture log{Level::Debug};

  const auto result = layer().queryDisplayConfig(QueryType::Active);

  ASSERT_TRUE(result);
  EXPECT_THAT(config.calls,
              ElementsAre("sizes 0x12", "query 0x12 p=0 m=0", "sizes 0x12", "sizes 0x2", "query 0x2 p=1 m=2"));
  // A size call that fails after a short buffer ends the pass without a message, whereas the test
  // with ERROR_ACCESS_DENIED expects an Error line when the first size call of a pass fails.
  EXPECT_THAT(messages(log), IsEmpty());
}

TEST_F(QueryDisplayConfigTest, GivesUpAfterNineFailuresInEachPass) {
  config.sizes = {{ERROR_SUCCESS, 1, 2}, {ERROR_SUCCESS, 1, 2}};
  for (int i = 0; i < 18; ++i) {
    config.queries.push_back({ERROR_GEN_FAILURE});
  }
  const std::string gen_failure = errorText(ERROR_GEN_FAILURE);
  LogCapture log{Level::Debug};

  const auto result = layer().queryDisplayConfig(QueryType::Active);

  EXPECT_FALSE(result);
  // Two size calls and 18 queries make 20. The ninth failure of a pass is followed by a sleep as
  // well, so 18 sleeps of 250 ms put the fake clock at 4500 ms. The failure count starts again in
  // the second pass, hence two summaries of 9 and not one of 18.
  EXPECT_EQ(config.calls.size(), 20u);
  EXPECT_EQ(fake.sleeps.size(), 18u);
  EXPECT_EQ(fake.time.time_since_epoch(), std::chrono::milliseconds{4500});
  const std::string summary = gen_failure + " failed to query display paths and modes (9 attempts).";
  EXPECT_THAT(messages(log),
              ElementsAre(std::pair{Level::Error, summary}, std::pair{Level::Error, summary},
                          std::pair{Level::Error, "Giving up after retries while querying display config."}));
}

TEST_F(QueryDisplayConfigTest, FailedSizeQueriesOfBothPassesEndWithoutGivingUpLine) {
  // No query rows are scripted, because a pass whose first size call fails does not reach its
  // query. This code does not switch passes at once: both failures are logged and followed by a
  // 250 ms sleep.
  config.sizes = {{ERROR_ACCESS_DENIED, 0, 0}, {ERROR_ACCESS_DENIED, 0, 0}};
  const std::string denied = errorText(ERROR_ACCESS_DENIED);
  LogCapture log{Level::Debug};

  const auto result = layer().queryDisplayConfig(QueryType::Active);

  EXPECT_FALSE(result);
  EXPECT_THAT(fake.sleptMilliseconds(), ElementsAre(250, 250));
  const std::string line = denied + " failed 'to get display buffer size's!";
  EXPECT_THAT(messages(log), ElementsAre(std::pair{Level::Error, line}, std::pair{Level::Error, line}));
}

TEST_F(QueryDisplayConfigTest, EmptyConfigurationIsAResult) {
  // Success with zero entries must give a result with empty lists, so that callers can tell an
  // empty configuration from a failed query.
  config.split_paths.clear();
  config.modes.clear();
  config.sizes = {{ERROR_SUCCESS, 0, 0}};
  config.queries = {{ERROR_SUCCESS}};

  const auto result = layer().queryDisplayConfig(QueryType::All);

  ASSERT_TRUE(result);
  EXPECT_THAT(result->paths, IsEmpty());
  EXPECT_THAT(result->modes, IsEmpty());
}

TEST_F(QueryDisplayConfigTest, UnchangedResultIsDumpedOnceAndAChangedOneAgain) {
  const auto dumps = [](const LogCapture& log) {
    std::size_t count = 0;
    for (const auto& line : log.lines()) {
      count += line.level == Level::Verbose && line.text.rfind("Result of ", 0) == 0 ? 1 : 0;
    }
    return count;
  };
  LogCapture log{Level::Verbose};
  // Both rounds return the same paths and modes. The second finds its fingerprint already stored
  // and stays silent, which gives 1 dump for 2 queries.
  for (int i = 0; i < 2; ++i) {
    config.sizes.push_back({ERROR_SUCCESS, 1, 2});
    config.queries.push_back({ERROR_SUCCESS});
    ASSERT_TRUE(layer().queryDisplayConfig(QueryType::Active));
  }
  EXPECT_EQ(dumps(log), 1u);

  config.split_paths[0].flags = DISPLAYCONFIG_PATH_SUPPORT_VIRTUAL_MODE;  // now inactive
  config.sizes.push_back({ERROR_SUCCESS, 1, 2});
  config.queries.push_back({ERROR_SUCCESS});
  ASSERT_TRUE(layer().queryDisplayConfig(QueryType::All));
  EXPECT_EQ(dumps(log), 2u);
}

TEST_F(QueryDisplayConfigTest, ResultSeenWithoutVerboseIsNotDumpedLater) {
  config.sizes = {{ERROR_SUCCESS, 1, 2}, {ERROR_SUCCESS, 1, 2}};
  config.queries = {{ERROR_SUCCESS}, {ERROR_SUCCESS}};
  {
    // Nothing is dumped at Info, yet the fingerprint is stored all the same. The inner scope ends
    // this capture before the Verbose one opens.
    LogCapture quiet{Level::Info};
    ASSERT_TRUE(layer().queryDisplayConfig(QueryType::Active));
  }
  LogCapture log{Level::Verbose};
  ASSERT_TRUE(layer().queryDisplayConfig(QueryType::Active));
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(QueryDisplayConfigTest, DumpListsPathsAndEachKindOfMode) {
  // 0x0001FFFF is 131071 as a whole and splits into clone group 65535 and source mode 1;
  // 0x00020000 is 131072 and splits into desktop image 0 and target mode 2. The dump prints both
  // readings. The adapter's low part 10 comes first here but second in the dump.
  config.split_paths = {testing::makePath(10, -1, 3, 271, 0x0001FFFF, 0x00020000, 0x9)};
  config.split_paths[0].sourceInfo.statusFlags = 0x1;
  auto& target = config.split_paths[0].targetInfo;
  target.outputTechnology = DISPLAYCONFIG_OUTPUT_TECHNOLOGY_HDMI;
  target.rotation = DISPLAYCONFIG_ROTATION_IDENTITY;
  target.scaling = DISPLAYCONFIG_SCALING_IDENTITY;
  target.refreshRate = {60000, 1001};
  target.scanLineOrdering = DISPLAYCONFIG_SCANLINE_ORDERING_PROGRESSIVE;
  target.targetAvailable = TRUE;
  target.statusFlags = 0x1;

  auto target_mode = testing::makeModeOfType(271, DISPLAYCONFIG_MODE_INFO_TYPE_TARGET);
  auto& signal = target_mode.targetMode.targetVideoSignalInfo;
  signal.pixelRate = 148500000;
  signal.hSyncFreq = {67500, 1};
  signal.vSyncFreq = {60, 1};
  signal.activeSize = {1920, 1080};
  signal.totalSize = {2200, 1125};
  // This gives 65536 + 255 = 65791, the number expected in the dump, which prints the word
  // undivided.
  signal.videoStandard = 0x00010000 | 255;
  signal.scanLineOrdering = DISPLAYCONFIG_SCANLINE_ORDERING_PROGRESSIVE;
  // One entry for each form of mode output: source, desktop image, target, and a type value of 7
  // that falls through to the last text.
  config.modes = {testing::makeSourceMode(3, 1920, 1080, -1920, 0),
                  testing::makeModeOfType(3, DISPLAYCONFIG_MODE_INFO_TYPE_DESKTOP_IMAGE), target_mode,
                  testing::makeModeOfType(9, static_cast<DISPLAYCONFIG_MODE_INFO_TYPE>(7))};
  config.sizes = {{ERROR_SUCCESS, 1, 4}};
  config.queries = {{ERROR_SUCCESS}};
  LogCapture log{Level::Verbose};

  ASSERT_TRUE(layer().queryDisplayConfig(QueryType::All));

  const std::string expected =
      "Result of ALL display config (virtual-aware):\n"
      "\n"
      "Got 1 path(s):\n"
      "----------------------------------------[index: 0]\n"
      "sourceInfo:\n"
      "    adapterId: [-1, 10]\n"
      "    id: 3\n"
      "        cloneGroupId: 65535\n"
      "        sourceModeInfoIdx: 1\n"
      "        modeInfoIdx: 131071\n"
      "    statusFlags: 0x00000001\n"
      "targetInfo:\n"
      "    adapterId: [-1, 10]\n"
      "    id: 271\n"
      "        desktopModeInfoIdx: 0\n"
      "        targetModeInfoIdx: 2\n"
      "        modeInfoIdx: 131072\n"
      "    outputTechnology:  0x00000005\n"
      "    rotation: 0x00000001\n"
      "    scaling: 0x00000001\n"
      "    refreshRate: 60000/1001\n"
      "    scanLineOrdering: 0x00000001\n"
      "    targetAvailable: 0x00000001\n"
      "    statusFlags: 0x00000001\n"
      "flags: 0x00000009\n"
      "\n"
      "Got 4 mode(s):\n"
      "----------------------------------------[index: 0]\n"
      "width: 1920\n"
      "height: 1080\n"
      "pixelFormat: 4\n"
      "position: [-1920, 0]\n"
      "----------------------------------------[index: 1]\n"
      "NOT SUPPORTED BY COMPILER YET...\n"
      "----------------------------------------[index: 2]\n"
      "pixelRate: 148500000\n"
      "hSyncFreq: 67500/1\n"
      "vSyncFreq: 60/1\n"
      "activeSize: [1920, 1080]\n"
      "totalSize: [2200, 1125]\n"
      "videoStandard: 65791\n"
      "scanLineOrdering: 1\n"
      "----------------------------------------[index: 3]\n"
      "NOT IMPLEMENTED YET...\n";
  // On a mismatch the last captured line is shown; the check for an empty capture keeps back()
  // from being called on an empty list.
  EXPECT_TRUE(log.contains(Level::Verbose, expected)) << (log.lines().empty() ? "" : log.lines().back().text);
}

TEST_F(QueryDisplayConfigTest, DumpOfAnEmptyResultNamesTheCompatPass) {
  // The compat pass answers from classic_paths, so that list is the one to empty. split_paths
  // stays filled because the helper query below copies it.
  config.classic_paths.clear();
  config.modes.clear();
  config.sizes = {{ERROR_NOT_SUPPORTED, 0, 0}, {ERROR_SUCCESS, 0, 0}};
  config.queries = {{ERROR_SUCCESS}};
  LogCapture log{Level::Verbose};
  // An empty result has the fingerprint 0, which the process starts with; a non-empty query first
  // makes sure it is not the stored one.
  {
    ScriptedDisplayConfig other;
    other.split_paths = config.split_paths;
    other.modes = {testing::makeSourceMode(0, 1, 1, 0, 0), testing::makeSourceMode(1, 1, 1, 0, 0)};
    other.sizes = {{ERROR_SUCCESS, 1, 2}};
    other.queries = {{ERROR_SUCCESS}};
    FakePlatformApi other_fake;
    other.install(other_fake);
    ASSERT_TRUE(WinApiLayer{other_fake.api}.queryDisplayConfig(QueryType::Active));
  }

  ASSERT_TRUE(layer().queryDisplayConfig(QueryType::Active));

  // The refused size call led to the second pass, hence "compat" in the title. With no entries to
  // print, no line break separates the two counts.
  EXPECT_TRUE(
      log.contains(Level::Verbose, "Result of ACTIVE display config (compat):\n\nGot 0 path(s):Got 0 mode(s):\n"));
}

// A code and the text expected for it: a symbolic name or, where the layer has none, the number in
// decimal.
struct ErrorRow {
  int code;
  const char* name;
};

class ErrorStringTest : public ::testing::TestWithParam<ErrorRow> {};

TEST_P(ErrorStringTest, NamesTheCodeAndCarriesTheSystemText) {
  FakePlatformApi fake;
  const WinApiLayer layer{fake.api};
  const std::string text = layer.getErrorString(GetParam().code);
  const std::string head = std::string{"[code: "} + GetParam().name + ", message: ";
  // rfind with position 0 is a starts-with check. The size check below asks for at least one
  // character besides the head and the closing bracket, so an empty system message fails.
  ASSERT_EQ(text.rfind(head, 0), 0u) << text;
  EXPECT_EQ(text.back(), ']');
  EXPECT_GT(text.size(), head.size() + 1) << "no system text in " << text;
}

INSTANTIATE_TEST_SUITE_P(Table, ErrorStringTest,
                         ::testing::Values(ErrorRow{0, "ERROR_SUCCESS"}, ErrorRow{5, "ERROR_ACCESS_DENIED"},
                                           ErrorRow{31, "ERROR_GEN_FAILURE"}, ErrorRow{50, "ERROR_NOT_SUPPORTED"},
                                           ErrorRow{87, "ERROR_INVALID_PARAMETER"},
                                           ErrorRow{122, "ERROR_INSUFFICIENT_BUFFER"}, ErrorRow{1610, "1610"},
                                           ErrorRow{-1, "-1"}),
                         [](const auto& info) {
                           // GoogleTest does not accept a minus sign in a parameter name. The code
                           // -1 therefore becomes Code0Negative, which stays distinct from Code0
                           // of the first row.
                           return "Code" + std::to_string(info.param.code < 0 ? 0 : info.param.code) +
                                  (info.param.code < 0 ? "Negative" : "");
                         });

TEST(ErrorString, IsTimedWithTheCodeInTheDetails) {
  FakePlatformApi fake;
  const WinApiLayer layer{fake.api};
  LogCapture log{Level::Debug};
  static_cast<void>(layer.getErrorString(1610));
  EXPECT_TRUE(log.contains(Level::Debug, "WinApiLayer::getErrorString (error=1610) completed in 0 ms"));
}

}  // namespace
}  // namespace velkor
