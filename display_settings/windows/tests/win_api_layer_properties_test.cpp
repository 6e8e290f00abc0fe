/*
 * Checks what WinApiLayer reads and writes for a single display: names, preferred resolution,
 * scale and HDR state, and the path text used in its logs. The fixture replaces the device info
 * calls and the system version check with handlers. A read is recorded and passed to the answer
 * registered for its type, a write is stored for inspection, and the version check compares
 * against a build number the test can set. A test registers its answers before calling the layer,
 * since an unregistered type fails it, then compares the result, the request and the log.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "display_settings/testing/fake_platform_displays.h"
#include "display_settings/testing/log_capture.h"
#include "display_settings/windows/tests/api_test_support.h"
#include "display_settings/windows/win_api_headers.h"
#include "display_settings/windows/win_api_layer.h"

namespace velkor {
namespace {

using testing::FakeDisplays;
using testing::FakePlatformApi;
using testing::LogCapture;
using Level = Logger::LogLevel;

// The first build that uses the newer HDR records. The layer must treat this build and later ones
// alike.
constexpr DWORD kWindows11_24H2 = 26100;
// A build below that limit, for which the older records must be used. It is also the fixture's
// default.
constexpr DWORD kWindows11_23H2 = 22631;

class PropertiesTest : public ::testing::Test {
 protected:
  PropertiesTest() {
    displays.install(fake);
    // Each query is noted in "asked" before it is answered, so a test can also prove which record
    // was chosen.
    fake.api.displayConfigGetDeviceInfo = [this](DISPLAYCONFIG_DEVICE_INFO_HEADER* header) {
      asked.push_back(header->type);
      // Uses find because indexing would insert an empty function for an unknown type, and calling
      // that would throw instead of giving a readable failure.
      const auto it = get_answers.find(header->type);
      if (it == get_answers.end()) {
        ADD_FAILURE() << "unexpected device info type " << header->type;
        return static_cast<LONG>(ERROR_GEN_FAILURE);
      }
      return it->second(header);
    };
    // Keeps the parts of the request the tests compare and returns the configured result. The
    // header may live only as long as the call, so values are copied out rather than the pointer
    // being kept.
    fake.api.displayConfigSetDeviceInfo = [this](DISPLAYCONFIG_DEVICE_INFO_HEADER* header) {
      set_type = header->type;
      set_size = header->size;
      set_target = header->id;
      // The payload is the 32-bit word directly behind the header, in the older and the newer
      // record alike.
      set_value = reinterpret_cast<const UINT32*>(header + 1)[0];
      return set_result;
    };
    // Plays a Windows 10.0 system with the configured build. A question for 26100 is answered
    // FALSE when build is 22631 and TRUE when it is 26100 or higher.
    fake.api.verifyVersionInfoA = [this](OSVERSIONINFOEXA* info, DWORD type_mask, DWORDLONG condition) {
      // The structure must carry its full size of 156 bytes, the extended ANSI form, because
      // Windows uses this field to tell which version of the structure it was given.
      EXPECT_EQ(info->dwOSVersionInfoSize, 156u);
      EXPECT_EQ(type_mask, static_cast<DWORD>(VER_MAJORVERSION | VER_MINORVERSION | VER_BUILDNUMBER));
      // The mask is built up one field at a time, each step adding to the last. All three parts
      // must be compared with "greater or equal", or later systems would not count as new enough.
      DWORDLONG expected = 0;
      expected = VerSetConditionMask(expected, VER_MAJORVERSION, VER_GREATER_EQUAL);
      expected = VerSetConditionMask(expected, VER_MINORVERSION, VER_GREATER_EQUAL);
      expected = VerSetConditionMask(expected, VER_BUILDNUMBER, VER_GREATER_EQUAL);
      EXPECT_EQ(condition, expected);
      return info->dwMajorVersion == 10 && info->dwMinorVersion == 0 && build >= info->dwBuildNumber ? TRUE : FALSE;
    };
  }

  // Registers a typed answer for one query type, replacing any earlier one. The size check ensures
  // that the layer announced the record it really passed, which is what makes the cast from header
  // to record valid. Locals captured by reference in "fill" must outlive the last call to the
  // layer.
  template <typename Record>
  void answer(DISPLAYCONFIG_DEVICE_INFO_TYPE type, std::function<LONG(Record&)> fill) {
    get_answers[type] = [fill = std::move(fill)](DISPLAYCONFIG_DEVICE_INFO_HEADER* header) {
      EXPECT_EQ(header->size, sizeof(Record));
      return fill(*reinterpret_cast<Record*>(header));
    };
  }

  // Created on first use and then kept, so one test can change the build or an answer between two
  // calls to the same layer.
  WinApiLayer& layer() {
    if (!layer_) {
      layer_ = std::make_unique<WinApiLayer>(fake.api);
    }
    return *layer_;
  }

  // Source and target get different adapters, so a query sent to the wrong one is noticed. The
  // source adapter also has extreme values, which show how the signed and unsigned halves are
  // printed.
  const DISPLAYCONFIG_PATH_INFO path = [] {
    auto p = testing::makePath(0xFFFFFFFF, -1, 0, 271, 0, 1, DISPLAYCONFIG_PATH_ACTIVE);
    p.targetInfo.adapterId = {5, 0};
    return p;
  }();

  FakePlatformApi fake;
  FakeDisplays displays;
  // Keyed by plain integers, so record types that are known only by number, such as 9 and 15, can
  // be used directly.
  std::map<int, std::function<LONG(DISPLAYCONFIG_DEVICE_INFO_HEADER*)>> get_answers;
  std::vector<int> asked;
  // Read at the time of each version check, so a change takes effect on the next call.
  DWORD build = kWindows11_23H2;
  int set_type = 0;
  UINT32 set_size = 0;
  UINT32 set_target = 0;
  // Starts as a value no test expects, so a write of 0 can be told from no write at all.
  UINT32 set_value = 0xDEAD;
  LONG set_result = ERROR_SUCCESS;

 private:
  std::unique_ptr<WinApiLayer> layer_;
};

// The high half is signed and the low half is not, so the same bit pattern prints as -1 in one and
// 4294967295 in the other. The target adapter is set to other numbers and must not show up.
TEST(FormatPathKey, UsesTheSourceAdapterWithSignedHighPart) {
  auto path = testing::makePath(4294967295u, -1, 0, 271, 0, 0, 0);
  path.targetInfo.adapterId = {1, 2};
  EXPECT_EQ(formatPathKey(path), "adapter=[-1:4294967295] source=0 target=271");
}

// The name buffer is filled in both calls and only the flag changes. Without the flag the result
// is empty, and nothing is logged even at the most detailed level, because this is a normal case
// and not an error.
TEST_F(PropertiesTest, FriendlyNameOnlyWhenWindowsTookItFromTheEdid) {
  bool from_edid = true;
  answer<DISPLAYCONFIG_TARGET_DEVICE_NAME>(DISPLAYCONFIG_DEVICE_INFO_GET_TARGET_NAME, [&](auto& name) {
    EXPECT_EQ(name.header.adapterId.LowPart, 5u);
    EXPECT_EQ(name.header.id, 271u);
    name.flags.friendlyNameFromEdid = from_edid ? 1 : 0;
    std::wcscpy(name.monitorFriendlyDeviceName, L"DELL U2720Q");
    return static_cast<LONG>(ERROR_SUCCESS);
  });
  EXPECT_EQ(layer().getFriendlyName(path), "DELL U2720Q");
  from_edid = false;
  LogCapture log{Level::Verbose};
  EXPECT_EQ(layer().getFriendlyName(path), "");
  EXPECT_TRUE(log.lines().empty());
}

// This query must go to the source adapter with the source id 0, while the friendly name goes to
// the target adapter with id 271.
TEST_F(PropertiesTest, DisplayNameIsTheSourcesGdiName) {
  answer<DISPLAYCONFIG_SOURCE_DEVICE_NAME>(DISPLAYCONFIG_DEVICE_INFO_GET_SOURCE_NAME, [](auto& name) {
    EXPECT_EQ(name.header.adapterId.LowPart, 0xFFFFFFFFu);
    EXPECT_EQ(name.header.id, 0u);
    std::wcscpy(name.viewGdiDeviceName, L"\\\\.\\DISPLAY2");
    return static_cast<LONG>(ERROR_SUCCESS);
  });
  EXPECT_EQ(layer().getDisplayName(path), "\\\\.\\DISPLAY2");
}

// One name query and the failure it must log. The "line" text starts with a space because it is
// appended directly to the system's error text.
struct NameFailureRow {
  const char* name;
  DISPLAYCONFIG_DEVICE_INFO_TYPE type;
  std::string (*call)(const WinApiLayer&, const DISPLAYCONFIG_PATH_INFO&);
  const char* line;
};

class NameQueryFailure : public PropertiesTest, public ::testing::WithParamInterface<NameFailureRow> {};

// The answer is set directly and not through the typed helper, because a failing call fills no
// record. Callers see only an empty name, and the reason is found in the log.
TEST_P(NameQueryFailure, GivesTheEmptyNameAndTheErrorLine) {
  get_answers[GetParam().type] = [](DISPLAYCONFIG_DEVICE_INFO_HEADER*) {
    return static_cast<LONG>(ERROR_ACCESS_DENIED);
  };
  const std::string denied = layer().getErrorString(ERROR_ACCESS_DENIED);
  LogCapture log{Level::Info};
  EXPECT_EQ(GetParam().call(layer(), path), "");
  EXPECT_TRUE(log.contains(Level::Error, denied + GetParam().line));
}

INSTANTIATE_TEST_SUITE_P(Table, NameQueryFailure,
                         ::testing::Values(NameFailureRow{"FriendlyName", DISPLAYCONFIG_DEVICE_INFO_GET_TARGET_NAME,
                                                          [](const WinApiLayer& l, const DISPLAYCONFIG_PATH_INFO& p) {
                                                            return l.getFriendlyName(p);
                                                          },
                                                          " failed to get target device name!"},
                                           NameFailureRow{"DisplayName", DISPLAYCONFIG_DEVICE_INFO_GET_SOURCE_NAME,
                                                          [](const WinApiLayer& l, const DISPLAYCONFIG_PATH_INFO& p) {
                                                            return l.getDisplayName(p);
                                                          },
                                                          " failed to get display name!"}),
                         [](const auto& info) { return std::string{info.param.name}; });

// One registered answer serves all three calls, because size and result are captured by reference
// and changed in between.
TEST_F(PropertiesTest, PreferredResolutionComesFromTheActiveSize) {
  DISPLAYCONFIG_2DREGION size{3840, 2160};
  LONG result = ERROR_SUCCESS;
  answer<DISPLAYCONFIG_TARGET_PREFERRED_MODE>(DISPLAYCONFIG_DEVICE_INFO_GET_TARGET_PREFERRED_MODE, [&](auto& mode) {
    EXPECT_EQ(mode.header.id, 271u);
    // Decoy values: a layer that read these fields instead of the active size would report 1x1.
    mode.width = 1;
    mode.height = 1;
    mode.targetMode.targetVideoSignalInfo.activeSize = size;
    return result;
  });
  const std::string not_supported = layer().getErrorString(ERROR_NOT_SUPPORTED);
  LogCapture log{Level::Debug};

  const auto resolution = layer().getPreferredResolution(path);
  ASSERT_TRUE(resolution);
  EXPECT_EQ(*resolution, (Resolution{3840, 2160}));
  EXPECT_TRUE(log.contains(Level::Debug,
                           "WinApiLayer::getPreferredResolution (adapter=[-1:4294967295] source=0 "
                           "target=271) completed in 0 ms"));

  // One zero dimension is enough to reject the size, even though the query itself succeeded.
  size = {0, 1080};
  EXPECT_FALSE(layer().getPreferredResolution(path));
  EXPECT_TRUE(log.contains(Level::Debug, "Preferred mode returned zero size."));

  result = ERROR_NOT_SUPPORTED;
  EXPECT_FALSE(layer().getPreferredResolution(path));
  EXPECT_TRUE(log.contains(Level::Error, not_supported + " failed to get preferred target mode!"));
}

// Inputs of one scale calculation and the expected result in percent.
struct ScaleRow {
  const char* name;
  UINT dpi;
  LONG monitor_width;
  UINT32 source_width;
  std::uint32_t expected;
};

class DisplayScale : public PropertiesTest, public ::testing::WithParamInterface<ScaleRow> {};

// The scale in percent is dpi / 96 * source width / monitor width * 100. A dpi of 96 with a source
// of 1920 on a monitor 1280 wide gives 1 * 1.5 * 100 = 150.
TEST_P(DisplayScale, IsSystemDpiOverTheMonitorToSourceRatio) {
  const UINT dpi = GetParam().dpi;
  fake.api.getDpiForSystem = [dpi] { return dpi; };
  // The other monitor comes first and would give 240 for a 1920 wide source at 96 dpi. The wanted
  // one starts at -100, so its width must be taken as right minus left; the right edge alone would
  // be 100 too small.
  displays.monitors = {
      {reinterpret_cast<HMONITOR>(0x10), "\\\\.\\DISPLAY2", {0, 0, 800, 600}},
      {reinterpret_cast<HMONITOR>(0x11), "\\\\.\\DISPLAY1", {-100, 0, GetParam().monitor_width - 100, 1080}}};
  DISPLAYCONFIG_SOURCE_MODE source{};
  source.width = GetParam().source_width;
  source.height = 1080;

  const auto scale = layer().getDisplayScale("\\\\.\\DISPLAY1", source);

  ASSERT_TRUE(scale);
  EXPECT_EQ(*scale, (Rational{GetParam().expected, 100}));
}

// For a monitor 1366 wide, 1920 / 1366 is about 1.4056, so the percentage is rounded up to 141 and
// not cut to 140. In the last row 65536 * 65536 is 2 to the power of 32, which becomes 0 in 32
// bits, so the calculation needs a wider type.
INSTANTIATE_TEST_SUITE_P(Table, DisplayScale,
                         ::testing::Values(ScaleRow{"HalfAsWideMonitor", 96, 1280, 1920, 150},
                                           ScaleRow{"HighDpi", 144, 1920, 1920, 150},
                                           ScaleRow{"RoundedFraction", 96, 1366, 1920, 141},
                                           ScaleRow{"OneHundredTwentyDpi", 120, 1920, 1920, 125},
                                           ScaleRow{"PlainDpi", 96, 1920, 1920, 100},
                                           ScaleRow{"WidthsWhoseProductWrapsIn32Bits", 96, 65536, 65536, 100}),
                         [](const auto& info) { return std::string{info.param.name}; });

// Each refusal has a reason: the first name differs in case only and must not match, DISPLAY3 has
// no width to divide by, and DISPLAY4 ends in the same message as a monitor that was not found.
TEST_F(PropertiesTest, ScaleNeedsAnExactlyNamedMonitorWithAWidth) {
  displays.monitors = {{reinterpret_cast<HMONITOR>(0x10), "\\\\.\\display1", {0, 0, 1920, 1080}},
                       {reinterpret_cast<HMONITOR>(0x11), "\\\\.\\DISPLAY3", {0, 0, 0, 1080}},
                       {reinterpret_cast<HMONITOR>(0x12), "\\\\.\\DISPLAY4", {0, 0, 1920, 1080}, true}};
  DISPLAYCONFIG_SOURCE_MODE source{};
  source.width = 1920;
  LogCapture log{Level::Debug};

  EXPECT_FALSE(layer().getDisplayScale("\\\\.\\DISPLAY1", source));
  EXPECT_TRUE(log.contains(Level::Debug, "Failed to get monitor info for \\\\.\\DISPLAY1!"));
  EXPECT_FALSE(layer().getDisplayScale("\\\\.\\DISPLAY4", source));
  EXPECT_TRUE(log.contains(Level::Debug, "Failed to get monitor info for \\\\.\\DISPLAY4!"));
  EXPECT_FALSE(layer().getDisplayScale("\\\\.\\DISPLAY3", source));
  EXPECT_TRUE(log.contains(Level::Debug, "Cannot get display scale for \\\\.\\DISPLAY3 from a width of 0!"));
  // The first monitor now matches, so the zero width of the source is the only thing left to
  // refuse.
  source.width = 0;
  displays.monitors[0].device = "\\\\.\\DISPLAY1";
  EXPECT_FALSE(layer().getDisplayScale("\\\\.\\DISPLAY1", source));
  EXPECT_TRUE(log.contains(Level::Debug, "Cannot get display scale for \\\\.\\DISPLAY1 from a width of 0!"));
  EXPECT_TRUE(log.contains(
      Level::Debug, "WinApiLayer::getDisplayScale (display=\\\\.\\DISPLAY1 width=0 height=0) completed in 0 ms"));
}

// The raw flag word returned by the query and the state it must be read as. No state means that
// the display does not support HDR.
struct HdrRow {
  const char* name;
  DWORD build;
  UINT32 value;
  std::optional<HdrState> expected;
};

class HdrStateRead : public PropertiesTest, public ::testing::WithParamInterface<HdrRow> {};

// Both records are registered with the same bits, so a wrong choice would not fail by itself. The
// recorded types settle it: exactly one query, type 15 from build 26100 on and type 9 before.
TEST_P(HdrStateRead, UsesTheRecordOfTheSystemGeneration) {
  build = GetParam().build;
  answer<win_api::AdvancedColorInfo2>(win_api::kDeviceInfoGetAdvancedColorInfo2, [&](auto& info) {
    EXPECT_EQ(info.header.id, 271u);
    info.value = GetParam().value;
    return static_cast<LONG>(ERROR_SUCCESS);
  });
  answer<DISPLAYCONFIG_GET_ADVANCED_COLOR_INFO>(DISPLAYCONFIG_DEVICE_INFO_GET_ADVANCED_COLOR_INFO, [&](auto& info) {
    EXPECT_EQ(info.header.id, 271u);
    info.value = GetParam().value;
    return static_cast<LONG>(ERROR_SUCCESS);
  });

  EXPECT_EQ(layer().getHdrState(path), GetParam().expected);
  EXPECT_THAT(asked, ::testing::ElementsAre(GetParam().build >= kWindows11_24H2 ? 15 : 9));
}

// The newer record uses 0x10 for supported and 0x20 for enabled, the older one 0x1 and 0x2. So
// 0x23 on a new system is unsupported despite its enabled bit, and 0x13 there is disabled,
// although the older reading of its low bits would say enabled. On an old system 0x32 lacks 0x1
// and gives no state.
INSTANTIATE_TEST_SUITE_P(Table, HdrStateRead,
                         ::testing::Values(HdrRow{"NewEnabled", kWindows11_24H2, 0x30, HdrState::Enabled},
                                           HdrRow{"NewDisabled", kWindows11_24H2, 0x10, HdrState::Disabled},
                                           HdrRow{"NewUnsupported", kWindows11_24H2, 0x23, std::nullopt},
                                           HdrRow{"NewIgnoresTheOldBits", 27000, 0x13, HdrState::Disabled},
                                           HdrRow{"OldEnabled", kWindows11_23H2, 0x3, HdrState::Enabled},
                                           HdrRow{"OldDisabled", kWindows11_23H2, 0x1, HdrState::Disabled},
                                           HdrRow{"OldUnsupported", kWindows11_23H2, 0x32, std::nullopt}),
                         [](const auto& info) { return std::string{info.param.name}; });

// A failed read gives no state, just like an unsupported display, and only the log tells them
// apart. The build is raised between two calls to the same layer, so the version must be checked
// on each call and not remembered.
TEST_F(PropertiesTest, HdrReadFailureNamesTheRecord) {
  get_answers[9] = [](DISPLAYCONFIG_DEVICE_INFO_HEADER*) { return static_cast<LONG>(ERROR_INVALID_PARAMETER); };
  get_answers[15] = get_answers[9];
  const std::string invalid = layer().getErrorString(ERROR_INVALID_PARAMETER);
  LogCapture log{Level::Debug};

  EXPECT_FALSE(layer().getHdrState(path));
  EXPECT_TRUE(log.contains(Level::Error, invalid + " failed to get advanced color info!"));
  EXPECT_TRUE(log.contains(Level::Debug, "\"is_W11_24H2_OrAbove\" returned false."));
  build = kWindows11_24H2;
  EXPECT_FALSE(layer().getHdrState(path));
  EXPECT_TRUE(log.contains(Level::Error, invalid + " failed to get advanced color info 2!"));
  EXPECT_TRUE(log.contains(Level::Debug, "\"is_W11_24H2_OrAbove\" returned true."));
}

// The requested state with the record type, payload and log text it must produce.
struct HdrWriteRow {
  const char* name;
  DWORD build;
  HdrState state;
  int type;
  UINT32 value;
  const char* state_text;
};

class HdrStateWrite : public PropertiesTest, public ::testing::WithParamInterface<HdrWriteRow> {};

// The size of 24 is the 20-byte header plus one 32-bit value, and it is the same for both records.
// Only the type number differs between the system generations.
TEST_P(HdrStateWrite, SendsTheRecordOfTheSystemGeneration) {
  build = GetParam().build;
  LogCapture log{Level::Debug};

  EXPECT_TRUE(layer().setHdrState(path, GetParam().state));

  EXPECT_EQ(set_type, GetParam().type);
  EXPECT_EQ(set_size, 24u);
  EXPECT_EQ(set_target, 271u);
  EXPECT_EQ(set_value, GetParam().value);
  EXPECT_TRUE(log.contains(Level::Debug, std::string{"WinApiLayer::setHdrState (adapter=[-1:4294967295] source=0 "
                                                     "target=271 state="} +
                                             GetParam().state_text + ") completed in 0 ms"));
}

// A state outside the enumeration, here 7, is sent as 0, so an unexpected value can never switch
// HDR on. It is logged as "Unknown".
INSTANTIATE_TEST_SUITE_P(
    Table, HdrStateWrite,
    ::testing::Values(HdrWriteRow{"NewEnable", kWindows11_24H2, HdrState::Enabled, 16, 1, "Enabled"},
                      HdrWriteRow{"NewDisable", kWindows11_24H2, HdrState::Disabled, 16, 0, "Disabled"},
                      HdrWriteRow{"OldEnable", kWindows11_23H2, HdrState::Enabled, 10, 1, "Enabled"},
                      HdrWriteRow{"OldDisable", kWindows11_23H2, HdrState::Disabled, 10, 0, "Disabled"},
                      HdrWriteRow{"UnknownValueDisables", kWindows11_23H2, static_cast<HdrState>(7), 10, 0, "Unknown"}),
    [](const auto& info) { return std::string{info.param.name}; });

// The handler refuses both writes with the same code. The two messages differ, so the log shows
// whether the older or the newer record was sent.
TEST_F(PropertiesTest, HdrWriteFailureIsFalseWithTheErrorLine) {
  set_result = ERROR_GEN_FAILURE;
  const std::string failure = layer().getErrorString(ERROR_GEN_FAILURE);
  LogCapture log{Level::Info};

  EXPECT_FALSE(layer().setHdrState(path, HdrState::Enabled));
  EXPECT_TRUE(log.contains(Level::Error, failure + " failed to set advanced color info!"));
  build = kWindows11_24H2;
  EXPECT_FALSE(layer().setHdrState(path, HdrState::Enabled));
  EXPECT_TRUE(log.contains(Level::Error, failure + " failed to set HDR state!"));
}

}  // namespace
}  // namespace velkor
