/*
 * Checks how WinApiLayer builds the list of display modes for a path, using fake DXGI and GDI data
 * instead of real displays. A call asks for the source's GDI name and answers from the cache if
 * that name already has a list. Otherwise it finds the output on the target's adapter that shows
 * the display and reads its modes, and the GDI list stands in when DXGI yields none. The fixture
 * describes a working machine, and a test changes the fakes it cares about before asking the
 * layer. The returned modes tell which source was used; counters and log lines tell which route
 * led there.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "display_settings/testing/fake_platform_displays.h"
#include "display_settings/testing/log_capture.h"
#include "display_settings/windows/tests/api_test_support.h"
#include "display_settings/windows/win_api_layer.h"

namespace velkor {
namespace {

using testing::dxgiMode;
using ::testing::ElementsAre;
using testing::FakeDisplays;
using testing::FakeDxgiAdapterData;
using testing::FakeDxgiOutputData;
using testing::FakePlatformApi;
using ::testing::IsEmpty;
using testing::LogCapture;
using Level = Logger::LogLevel;

// Arbitrary values that only have to differ, so that the two monitors can be told apart.
const HMONITOR kMonitor1 = reinterpret_cast<HMONITOR>(0x101);
const HMONITOR kMonitor2 = reinterpret_cast<HMONITOR>(0x102);
// 0x1234 is 4660 in decimal, which is how this adapter appears in the expected log text
// "adapter=[0:4660]".
const LUID kLuid{0x1234, 0};
// The field bits that mark width, height and frequency as filled in. GDI rows that leave some of
// them out test how unreported fields are treated.
constexpr DWORD kAllFields = DM_PELSWIDTH | DM_PELSHEIGHT | DM_DISPLAYFREQUENCY;

// Builds an expected mode from width, height and the refresh rate as numerator and denominator, so
// 60000 and 1001 stand for 59.94 Hz without rounding.
DisplayMode mode(std::uint32_t w, std::uint32_t h, std::uint32_t n, std::uint32_t d) { return {{w, h}, {n, d}}; }

// A machine with one adapter and two monitors; the display asked about is \\.\DISPLAY1, shown by
// monitor 1, whose target reports connector 0.
class SupportedModesTest : public ::testing::Test {
 protected:
  // The general fakes are installed first, so the two handlers assigned further down are the ones
  // that stay in place.
  SupportedModesTest() {
    displays.install(fake);
    // Monitor 2 is listed first on purpose: code that took the first monitor instead of matching
    // the name would end up with the wrong handle.
    displays.monitors = {{kMonitor2, "\\\\.\\DISPLAY2", {1920, 0, 3840, 1080}},
                         {kMonitor1, "\\\\.\\DISPLAY1", {0, 0, 1920, 1080}}};
    FakeDxgiAdapterData adapter;
    adapter.luid = kLuid;
    adapter.outputs = {display1(), display2()};
    displays.adapters = {adapter};
    // This mode is in none of the DXGI lists, so a result of 1024x768 proves that the GDI fallback
    // was used.
    displays.gdi_modes["\\\\.\\DISPLAY1"] = {{kAllFields, 1024, 768, 60}};
    // One handler serves both the source name and the target name query, told apart by the header
    // type. Any other type fails the test.
    fake.api.displayConfigGetDeviceInfo = [this](DISPLAYCONFIG_DEVICE_INFO_HEADER* header) {
      if (header->type == DISPLAYCONFIG_DEVICE_INFO_GET_SOURCE_NAME) {
        ++source_name_queries;
        // Only the characters are copied, with no terminator, so the end of the name relies on the
        // record having been zeroed beforehand. An empty display_name leaves the record as it came
        // in.
        std::copy(display_name.begin(), display_name.end(),
                  reinterpret_cast<DISPLAYCONFIG_SOURCE_DEVICE_NAME*>(header)->viewGdiDeviceName);
        return static_cast<LONG>(ERROR_SUCCESS);
      }
      EXPECT_EQ(header->type, DISPLAYCONFIG_DEVICE_INFO_GET_TARGET_NAME);
      EXPECT_EQ(header->adapterId.LowPart, kLuid.LowPart);
      // Checked after the source name branch, so a test can make the connector unknown while the
      // display name still resolves.
      if (target_error != 0) {
        return target_error;
      }
      reinterpret_cast<DISPLAYCONFIG_TARGET_DEVICE_NAME*>(header)->connectorInstance = connector;
      return static_cast<LONG>(ERROR_SUCCESS);
    };
    // Accepts every configuration, so the cache test can apply or validate without describing
    // paths.
    fake.api.setDisplayConfig = [](UINT32, DISPLAYCONFIG_PATH_INFO*, UINT32, DISPLAYCONFIG_MODE_INFO*, UINT32) {
      return static_cast<LONG>(ERROR_SUCCESS);
    };
  }

  // The two formats hold different modes, so the result shows which one was read. In the listing
  // log they appear by their DXGI numbers: 87 for B8G8R8A8 and 28 for R8G8B8A8.
  static FakeDxgiOutputData display1() {
    FakeDxgiOutputData output;
    output.device_name = L"\\\\.\\DISPLAY1";
    output.monitor = kMonitor1;
    output.modes[DXGI_FORMAT_B8G8R8A8_UNORM] = {dxgiMode(1920, 1080, 60, 1), dxgiMode(1280, 720, 60000, 1001)};
    output.modes[DXGI_FORMAT_R8G8B8A8_UNORM] = {dxgiMode(640, 480, 60, 1)};
    return output;
  }

  // Its single mode is not offered by the other display, so picking the wrong output shows up at
  // once in the result.
  static FakeDxgiOutputData display2() {
    FakeDxgiOutputData output;
    output.device_name = L"\\\\.\\DISPLAY2";
    output.monitor = kMonitor2;
    output.modes[DXGI_FORMAT_B8G8R8A8_UNORM] = {dxgiMode(3840, 2160, 120, 1)};
    return output;
  }

  // The layer is made on first use, which lets a test adjust the fakes before it exists. Later
  // calls return the same object, as the cache tests require.
  WinApiLayer& layer() {
    if (!layer_) {
      layer_ = std::make_unique<WinApiLayer>(fake.api);
    }
    return *layer_;
  }

  const DISPLAYCONFIG_PATH_INFO path = [] {
    auto p = testing::makePath(kLuid.LowPart, kLuid.HighPart, 0, 271, 0, 1, DISPLAYCONFIG_PATH_ACTIVE);
    return p;
  }();

  FakePlatformApi fake;
  FakeDisplays displays;
  // What the source name query reports. Clearing it imitates a target that is not active.
  std::wstring display_name = L"\\\\.\\DISPLAY1";
  // The connector index reported for the target. It is a hint for the output index and may point
  // at the wrong output or at none.
  UINT32 connector = 0;
  // Any value other than zero makes the target name query fail with that code.
  LONG target_error = 0;
  int source_name_queries = 0;

 private:
  // Declared after the fakes, so it is destroyed before them.
  std::unique_ptr<WinApiLayer> layer_;
};

// The first format has usable modes, so the second is never listed. An entry in "listed" reads
// adapter index, output index, then format: "0/0 87".
TEST_F(SupportedModesTest, FirstFormatWithModesIsTheList) {
  EXPECT_THAT(layer().getSupportedDisplayModes(path),
              ElementsAre(mode(1920, 1080, 60, 1), mode(1280, 720, 60000, 1001)));
  EXPECT_THAT(displays.listed, ElementsAre("0/0 87"));
}

// Both entries of the first format have a zero width or height and are dropped. That leaves the
// list empty, so format 28 is asked next and supplies 640x480.
TEST_F(SupportedModesTest, SecondFormatStandsInForZeroSizedEntries) {
  displays.adapters[0].outputs[0].modes[DXGI_FORMAT_B8G8R8A8_UNORM] = {dxgiMode(0, 1080, 60, 1),
                                                                       dxgiMode(1920, 0, 60, 1)};
  EXPECT_THAT(layer().getSupportedDisplayModes(path), ElementsAre(mode(640, 480, 60, 1)));
  EXPECT_THAT(displays.listed, ElementsAre("0/0 87", "0/0 28"));
}

// Four entries become three. A rate of 0/0 turns into 0/1, the two 120/2 entries differ only in
// scaling and merge, and 120/2 is not reduced, so it stays separate from 60/1.
TEST_F(SupportedModesTest, RefreshRatesKeepTheirFractionAndRepeatsGoOnce) {
  displays.adapters[0].outputs[0].modes[DXGI_FORMAT_B8G8R8A8_UNORM] = {
      dxgiMode(1920, 1080, 0, 0), dxgiMode(1920, 1080, 120, 2, DXGI_MODE_SCALING_CENTERED),
      dxgiMode(1920, 1080, 120, 2, DXGI_MODE_SCALING_STRETCHED), dxgiMode(1920, 1080, 60, 1)};
  EXPECT_THAT(layer().getSupportedDisplayModes(path),
              ElementsAre(mode(1920, 1080, 0, 1), mode(1920, 1080, 120, 2), mode(1920, 1080, 60, 1)));
}

// Connector 0 leads to monitor 2 while the display is on monitor 1. The handle comparison rejects
// that output, and the scan finds the right one at index 1.
TEST_F(SupportedModesTest, ConnectorOutputShowingAnotherMonitorIsNotUsed) {
  // DXGI lists the other monitor's output first: the connector index points at it.
  displays.adapters[0].outputs = {display2(), display1()};
  EXPECT_THAT(layer().getSupportedDisplayModes(path),
              ElementsAre(mode(1920, 1080, 60, 1), mode(1280, 720, 60000, 1001)));
  EXPECT_THAT(displays.listed, ElementsAre("0/1 87"));
}

// With the connector index pointing at the right output, that output alone is requested and no
// scan takes place.
TEST_F(SupportedModesTest, ConnectorOutputShowingTheMonitorIsUsedDirectly) {
  displays.adapters[0].outputs = {display2(), display1()};
  connector = 1;
  EXPECT_THAT(layer().getSupportedDisplayModes(path),
              ElementsAre(mode(1920, 1080, 60, 1), mode(1280, 720, 60000, 1001)));
  EXPECT_THAT(displays.outputs_asked, ElementsAre(1u));
}

// With no monitor handle and no connector, the device name is the only thing left to match on. The
// scan asks output 0, passes over it because it is DISPLAY2, and stops at output 1.
TEST_F(SupportedModesTest, OutputMatchesByNameWhenNoMonitorHandleIsKnown) {
  displays.monitors.clear();
  displays.adapters[0].outputs = {display2(), display1()};
  displays.adapters[0].outputs[1].monitor = nullptr;
  target_error = ERROR_GEN_FAILURE;
  // The expected prefix comes from the layer itself, so the check does not depend on how the
  // system words the error.
  const std::string failure = layer().getErrorString(ERROR_GEN_FAILURE);
  LogCapture log{Level::Debug};

  EXPECT_THAT(layer().getSupportedDisplayModes(path),
              ElementsAre(mode(1920, 1080, 60, 1), mode(1280, 720, 60000, 1001)));
  EXPECT_TRUE(log.contains(Level::Debug, failure + " failed to get target device info while enumerating display modes "
                                                   "for \\\\.\\DISPLAY1."));
  EXPECT_THAT(displays.outputs_asked, ElementsAre(0u, 1u));
}

// Both outputs match the display, but the first has no modes. Connector 5 does not exist, so the
// scan starts at 0 and ends at that first match. The second output is never asked although it has
// modes, and the GDI list is returned.
TEST_F(SupportedModesTest, MatchedOutputWithoutModesEndsDxgiWithTheGdiList) {
  displays.adapters[0].outputs = {display1(), display1()};
  displays.adapters[0].outputs[0].modes.clear();
  connector = 5;
  LogCapture log{Level::Debug};

  EXPECT_THAT(layer().getSupportedDisplayModes(path), ElementsAre(mode(1024, 768, 60, 1)));
  EXPECT_TRUE(log.contains(Level::Debug,
                           "EnumOutputs could not find connector 5 while enumerating display modes for "
                           "\\\\.\\DISPLAY1."));
  EXPECT_TRUE(log.contains(Level::Debug, "DXGI returned no display modes for \\\\.\\DISPLAY1."));
  EXPECT_THAT(displays.outputs_asked, ElementsAre(5u, 0u));
}

// The only adapter has another LUID than the path's target, so its outputs are not used even
// though one carries the right name.
TEST_F(SupportedModesTest, NoAdapterOfTheTargetMeansTheGdiList) {
  displays.adapters[0].luid = {0x9999, 0};
  LogCapture log{Level::Debug};
  EXPECT_THAT(layer().getSupportedDisplayModes(path), ElementsAre(mode(1024, 768, 60, 1)));
  EXPECT_TRUE(log.contains(Level::Debug, "DXGI could not match adapter/output for \\\\.\\DISPLAY1."));
}

// One way for DXGI to fail, with the debug line it must leave. The breakIt member is a plain
// function pointer, so the lambdas in the table cannot capture anything.
struct DxgiFailureRow {
  const char* name;
  void (*breakIt)(FakeDisplays&);
  const char* line;
};

class DxgiFailure : public SupportedModesTest, public ::testing::WithParamInterface<DxgiFailureRow> {};

// Whichever DXGI step fails, the caller gets the GDI list and no error, and only the log tells
// what went wrong.
TEST_P(DxgiFailure, FallsBackToTheGdiList) {
  GetParam().breakIt(displays);
  connector = 7;  // not an output: the scan decides
  LogCapture log{Level::Debug};
  EXPECT_THAT(layer().getSupportedDisplayModes(path), ElementsAre(mode(1024, 768, 60, 1)));
  EXPECT_TRUE(log.contains(Level::Debug, GetParam().line)) << GetParam().line;
}

// Error codes are expected in lower-case hexadecimal; E_FAIL, for example, appears as 0x80004005.
INSTANTIATE_TEST_SUITE_P(
    Table, DxgiFailure,
    ::testing::Values(
        DxgiFailureRow{
            "Factory", [](FakeDisplays& d) { d.factory_error = static_cast<HRESULT>(0x887A0004); },
            "CreateDXGIFactory1 failed with HRESULT=0x887a0004 while enumerating display modes for \\\\.\\DISPLAY1."},
        DxgiFailureRow{"Adapters",
                       [](FakeDisplays& d) {
                         // The list is emptied so that the error is met at the very first index,
                         // as the expected line says.
                         d.adapters.clear();
                         d.adapters_error = E_FAIL;
                       },
                       "EnumAdapters1 failed at index 0 with HRESULT=0x80004005."},
        DxgiFailureRow{"AdapterDesc", [](FakeDisplays& d) { d.adapters[0].desc_fails = true; },
                       "GetDesc1 failed for adapter index 0."},
        DxgiFailureRow{"Outputs",
                       [](FakeDisplays& d) {
                         // With no outputs left, the direct request for connector 7 already meets
                         // the error, before any scan.
                         d.adapters[0].outputs.clear();
                         d.adapters[0].outputs_error = E_FAIL;
                       },
                       "EnumOutputs failed at connector 7 with HRESULT=0x80004005."},
        DxgiFailureRow{"ModeCount",
                       [](FakeDisplays& d) { d.adapters[0].outputs[0].count_error = static_cast<HRESULT>(0x887A0001); },
                       "GetDisplayModeList (count) failed for format 87 with HRESULT=0x887a0001."},
        DxgiFailureRow{"OutputDescs",
                       [](FakeDisplays& d) {
                         // Both descriptions fail and the expected line names index 1, so the scan
                         // has to go on after the failure at index 0.
                         d.adapters[0].outputs[0].desc_fails = true;
                         d.adapters[0].outputs[1].desc_fails = true;
                       },
                       "GetDesc failed for output index 1."}),
    [](const auto& info) { return std::string{info.param.name}; });

// Seven rows give four modes. The repeated 60 Hz row goes, and so do the row with zero width and
// the row whose size bits are missing. The 800x600 row lacks the frequency bit, so its 75 is
// ignored and the rate becomes 0/1. Rates of 59 and 1 are kept as reported.
TEST_F(SupportedModesTest, GdiListKeepsReportedFrequencies) {
  displays.adapters.clear();
  displays.gdi_modes["\\\\.\\DISPLAY1"] = {{kAllFields, 1920, 1080, 59}, {kAllFields, 1920, 1080, 60},
                                           {kAllFields, 1920, 1080, 60}, {DM_PELSWIDTH | DM_PELSHEIGHT, 800, 600, 75},
                                           {kAllFields, 0, 600, 60},     {DM_DISPLAYFREQUENCY, 640, 480, 60},
                                           {kAllFields, 1280, 1024, 1}};
  EXPECT_THAT(layer().getSupportedDisplayModes(path), ElementsAre(mode(1920, 1080, 59, 1), mode(1920, 1080, 60, 1),
                                                                  mode(800, 600, 0, 1), mode(1280, 1024, 1, 1)));
}

// The number of factories created shows whether DXGI was asked again or the cached list was
// returned.
TEST_F(SupportedModesTest, ListsAreCachedUntilTheNextApply) {
  const auto first = layer().getSupportedDisplayModes(path);
  LogCapture log{Level::Debug};
  EXPECT_EQ(layer().getSupportedDisplayModes(path), first);
  EXPECT_EQ(displays.factories_created, 1);
  EXPECT_TRUE(log.contains(Level::Debug, "Returning cached display modes for \\\\.\\DISPLAY1."));

  // Validating changes nothing on the displays, so the cached list survives and the factory count
  // stays at 1.
  static_cast<void>(layer().setDisplayConfig({}, {}, SDC_VALIDATE | SDC_USE_DATABASE_CURRENT));
  static_cast<void>(layer().getSupportedDisplayModes(path));
  EXPECT_EQ(displays.factories_created, 1);

  // Applying may change what the displays offer, so the cache is dropped and the next query
  // creates a second factory.
  static_cast<void>(layer().setDisplayConfig({}, {}, SDC_APPLY | SDC_USE_DATABASE_CURRENT));
  static_cast<void>(layer().getSupportedDisplayModes(path));
  EXPECT_EQ(displays.factories_created, 2);
}

// An empty result counts as an answer. Without that, a display with no modes would repeat the
// whole DXGI search on each call.
TEST_F(SupportedModesTest, EmptyListsAreCachedToo) {
  displays.adapters.clear();
  displays.gdi_modes.clear();
  EXPECT_THAT(layer().getSupportedDisplayModes(path), IsEmpty());
  EXPECT_THAT(layer().getSupportedDisplayModes(path), IsEmpty());
  EXPECT_EQ(displays.factories_created, 1);
}

// The path stays the same and only the reported name changes, so the second list proves that the
// name is the cache key. Connector 0 now leads to the wrong monitor, and the scan finds the second
// output.
TEST_F(SupportedModesTest, ListsAreCachedPerDisplayName) {
  static_cast<void>(layer().getSupportedDisplayModes(path));
  display_name = L"\\\\.\\DISPLAY2";
  EXPECT_THAT(layer().getSupportedDisplayModes(path), ElementsAre(mode(3840, 2160, 120, 1)));
  EXPECT_EQ(displays.factories_created, 2);
}

// Without a name there is no cache key, so the name is asked for on both calls and DXGI is never
// started. A target that becomes active later is therefore not stuck with an empty list.
TEST_F(SupportedModesTest, InactiveTargetHasNoListAndNoCacheEntry) {
  display_name.clear();
  LogCapture log{Level::Debug};
  EXPECT_THAT(layer().getSupportedDisplayModes(path), IsEmpty());
  EXPECT_THAT(layer().getSupportedDisplayModes(path), IsEmpty());
  EXPECT_EQ(source_name_queries, 2);
  EXPECT_EQ(displays.factories_created, 0);
  EXPECT_TRUE(log.contains(Level::Debug, "Display name is empty; cannot enumerate modes for inactive target."));
  EXPECT_TRUE(log.contains(Level::Debug,
                           "WinApiLayer::getSupportedDisplayModes (adapter=[0:4660] source=0 target=271) "
                           "completed in 0 ms"));
}

}  // namespace
}  // namespace velkor
