/*
 * Checks what WinDisplayDevice reports about displays: the device list with its details, the
 * lookup of a display name by device id, the refusal of a null layer and the test for API access.
 * Most tests set up a simulated machine, change monitors or inject faults, and then ask a device
 * that shares that machine. The access test uses a strict mock instead, because there the exact
 * arguments count. Devices are listed by id, which for two simulated displays is the reverse of
 * their numbers, so index 0 is display 1.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "display_settings/testing/log_capture.h"
#include "display_settings/testing/mock_win_api_layer.h"
#include "display_settings/testing/simulated_machines.h"
#include "display_settings/windows/win_display_device.h"

namespace velkor {
namespace {

using testing::LogCapture;
using testing::simDeviceId;
using Level = Logger::LogLevel;

// std::get throws if the variant holds a double, so a value of the wrong kind fails the test
// instead of being converted.
Rational rationalOf(const DoubleOrRational& value) { return std::get<Rational>(value); }

class Enumeration : public ::testing::TestWithParam<std::size_t> {};

TEST_P(Enumeration, ListsEveryDisplayInIdOrder) {
  const std::size_t count = GetParam();
  auto machine = testing::makeExtendedMachine(count);
  // Display 0 alone keeps its EDID. One run thus covers both a parsed EDID and an absent one,
  // which must come back as no value.
  for (std::size_t display = 1; display < count; ++display) {
    machine->monitor(display).edid.clear();
  }
  WinDisplayDevice device{machine};

  const auto devices = device.enumAvailableDevices(DeviceInfoDetail::Basic);
  ASSERT_EQ(devices.size(), count);
  for (std::size_t index = 1; index < devices.size(); ++index) {
    EXPECT_LT(devices[index - 1].device_id, devices[index].device_id);
  }
  for (const auto& listed : devices) {
    // The list is in id order, not display order, so the display number is found again through its
    // id before the entry is compared with its monitor.
    std::size_t display = 0;
    while (simDeviceId(display) != listed.device_id) {
      ++display;
    }
    EXPECT_EQ(listed.monitor_device_path, machine->monitor(display).device_path);
    EXPECT_EQ(listed.friendly_name, machine->monitor(display).friendly_name);
    EXPECT_EQ(listed.display_name, "\\\\.\\DISPLAY" + std::to_string(display + 1));
    if (display == 0) {
      EXPECT_EQ(listed.edid, (EdidData{"SIM", "1000", 1}));
    } else {
      EXPECT_FALSE(listed.edid);
    }
    ASSERT_TRUE(listed.info);
    EXPECT_EQ(listed.info->resolution, (Resolution{1920, 1080}));
    EXPECT_EQ(rationalOf(listed.info->refresh_rate), (Rational{60, 1}));
    EXPECT_EQ(rationalOf(listed.info->resolution_scale), (Rational{1, 1}));
    // The displays stand side by side, each 1920 wide: display 2 starts at x = 3840. Display 0
    // sits at the origin and is the primary one.
    EXPECT_EQ(listed.info->origin_point, (Point{static_cast<std::int32_t>(1920 * display), 0}));
    EXPECT_EQ(listed.info->primary, display == 0);
    EXPECT_FALSE(listed.info->hdr_state);
    EXPECT_TRUE(listed.supported_refresh_rates.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Displays, Enumeration, ::testing::Values(1, 2, 3, 4));

TEST(EnumerationDetail, ExtendedAddsScaleHdrAndSortedRates) {
  auto machine = testing::makeExtendedMachine(2);
  machine->setHdr(0, HdrState::Enabled);
  machine->monitor(1).hdr_supported = false;
  machine->monitor(1).scale = std::nullopt;
  machine->monitor(0).scale = Rational{150, 100};
  // The 75/0 row is left out because its denominator is zero, and the 1280x720 row adds no second
  // 60/1. 120/2 equals 60/1 in value but stays, since fractions are not reduced before they are
  // compared for duplicates. 59940/1000 is 59.94 and sorts first.
  machine->monitor(0).supported_modes = {{{1920, 1080}, {60, 1}},
                                         {{1920, 1080}, {120, 2}},
                                         {{1280, 720}, {60, 1}},
                                         {{1920, 1080}, {59940, 1000}},
                                         {{1920, 1080}, {75, 0}}};
  WinDisplayDevice device{machine};

  const auto devices = device.enumAvailableDevices(DeviceInfoDetail::Extended);
  ASSERT_EQ(devices.size(), 2u);
  const auto& second = devices[0];  // "{dev-a}" is display 1
  const auto& first = devices[1];
  EXPECT_EQ(first.supported_refresh_rates, (std::vector<Rational>{{59940, 1000}, {60, 1}, {120, 2}}));
  EXPECT_EQ(rationalOf(first.info->resolution_scale), (Rational{150, 100}));
  EXPECT_EQ(first.info->hdr_state, HdrState::Enabled);
  // A scale that cannot be read becomes 0/1, while an unsupported HDR state stays without a value.
  EXPECT_EQ(rationalOf(second.info->resolution_scale), (Rational{0, 1}));
  EXPECT_FALSE(second.info->hdr_state);
  EXPECT_FALSE(second.supported_refresh_rates.empty());
}

TEST(EnumerationDetail, UnknownDetailValueActsAsBasic) {
  auto machine = testing::makeExtendedMachine(1);
  WinDisplayDevice device{machine};
  const auto devices = device.enumAvailableDevices(static_cast<DeviceInfoDetail>(7));
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_TRUE(devices[0].supported_refresh_rates.empty());
  // The call count shows that the mode list was not even asked for, which an empty result alone
  // would not prove.
  EXPECT_EQ(machine->supportedModesCalls(), 0u);
}

TEST(EnumerationDetail, InactiveDisplayHasNoInfoButItsIdentity) {
  auto machine = testing::makeExtendedMachine(2);
  machine->deactivate(1);
  WinDisplayDevice device{machine};
  const auto devices = device.enumAvailableDevices(DeviceInfoDetail::Extended);
  ASSERT_EQ(devices.size(), 2u);
  const auto& inactive = devices[0];
  EXPECT_EQ(inactive.device_id, simDeviceId(1));
  EXPECT_TRUE(inactive.display_name.empty());
  EXPECT_FALSE(inactive.info);
  EXPECT_EQ(inactive.monitor_device_path, machine->monitor(1).device_path);
  EXPECT_EQ(inactive.friendly_name, machine->monitor(1).friendly_name);
  // Refresh rates are still given for an inactive display, although it has no current mode and no
  // display name.
  EXPECT_FALSE(inactive.supported_refresh_rates.empty());
}

TEST(EnumerationDetail, ActiveDisplayWithoutSourceModeIsListedWithoutInfo) {
  auto machine = testing::makeExtendedMachine(2);
  // The fault hits display 0 alone. It loses its info but keeps its name and its place in the
  // list, and display 1 must not be affected.
  machine->faults(0).no_source_mode = true;
  WinDisplayDevice device{machine};
  LogCapture log;
  const auto devices = device.enumAvailableDevices(DeviceInfoDetail::Basic);
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_FALSE(devices[1].info);
  EXPECT_FALSE(devices[1].display_name.empty());
  EXPECT_TRUE(devices[0].info);
  EXPECT_TRUE(log.contains(Level::Warning, "Device " + simDeviceId(0) + " is missing source mode!"));
}

TEST(EnumerationDetail, ZeroDenominatorRateIsReportedAsZeroOverOne) {
  auto machine = testing::makeExtendedMachine(1);
  machine->monitor(0).supported_modes.clear();
  machine->activate(0, 0, {{1920, 1080}, {60, 0}}, {0, 0});
  WinDisplayDevice device{machine};
  const auto devices = device.enumAvailableDevices(DeviceInfoDetail::Basic);
  ASSERT_EQ(devices.size(), 1u);
  // The rate 60/0 is replaced by 0/1, so the reported fraction has a denominator that can be
  // divided by.
  EXPECT_EQ(rationalOf(devices[0].info->refresh_rate), (Rational{0, 1}));
}

TEST(EnumerationDetail, NothingAvailableGivesEmptyList) {
  auto machine = testing::makeExtendedMachine(2);
  machine->faults(0).no_display_name = true;
  machine->faults(1).no_display_name = true;
  WinDisplayDevice device{machine};
  LogCapture log;
  EXPECT_TRUE(device.enumAvailableDevices(DeviceInfoDetail::Basic).empty());
  EXPECT_TRUE(log.contains(Level::Warning, "Failed to collect path source data or none was available!"));

  // A failed query gives the same empty list as a machine without usable displays; the caller sees
  // no exception.
  machine->failQueries(QueryType::All);
  EXPECT_TRUE(device.enumAvailableDevices(DeviceInfoDetail::Basic).empty());
}

// Records which layer calls the enumeration makes, in order, on top of the simulated machine.
class RecordingMachine : public testing::SimulatedDisplayMachine {
 public:
  // The overrides note their call before they forward it. Should a base method call another
  // override, the outer entry would therefore come first. The results are those of the simulated
  // machine.
  std::string getMonitorDevicePath(const DISPLAYCONFIG_PATH_INFO& path) const override {
    calls.push_back("path");
    return SimulatedDisplayMachine::getMonitorDevicePath(path);
  }
  std::string getDeviceId(const DISPLAYCONFIG_PATH_INFO& path) const override {
    calls.push_back("id");
    return SimulatedDisplayMachine::getDeviceId(path);
  }
  std::string getFriendlyName(const DISPLAYCONFIG_PATH_INFO& path) const override {
    calls.push_back("friendly");
    return SimulatedDisplayMachine::getFriendlyName(path);
  }
  std::string getDisplayName(const DISPLAYCONFIG_PATH_INFO& path) const override {
    calls.push_back("name");
    return SimulatedDisplayMachine::getDisplayName(path);
  }
  std::vector<std::byte> getEdid(const DISPLAYCONFIG_PATH_INFO& path) const override {
    calls.push_back("edid");
    return SimulatedDisplayMachine::getEdid(path);
  }
  std::vector<DisplayMode> getSupportedDisplayModes(const DISPLAYCONFIG_PATH_INFO& path) const override {
    calls.push_back("modes");
    return SimulatedDisplayMachine::getSupportedDisplayModes(path);
  }
  std::optional<Rational> getDisplayScale(const std::string& name,
                                          const DISPLAYCONFIG_SOURCE_MODE& mode) const override {
    calls.push_back("scale");
    return SimulatedDisplayMachine::getDisplayScale(name, mode);
  }
  std::optional<HdrState> getHdrState(const DISPLAYCONFIG_PATH_INFO& path) const override {
    calls.push_back("hdr");
    return SimulatedDisplayMachine::getHdrState(path);
  }
  // Mutable because the overridden methods are const.
  mutable std::vector<std::string> calls;
};

TEST(EnumerationDetail, LayerCallsPerDisplayComeInTheirOrder) {
  // The machine is put together by hand here, since the recorder itself has to be the machine. The
  // comparison below is exact, so an added, dropped or reordered layer call fails the test.
  auto machine = std::make_shared<RecordingMachine>();
  const auto adapter = machine->addAdapter(LUID{1, 0}, 2);
  machine->activate(machine->addDisplay(adapter, testing::simMonitor(0)), 0, {{1920, 1080}, {60, 1}}, {0, 0});
  WinDisplayDevice device{machine};
  ASSERT_EQ(device.enumAvailableDevices(DeviceInfoDetail::Extended).size(), 1u);
  // The source data asks the display's device path and id once for the answer and the name of
  // each of its two paths; the display's own details follow, without asking those again.
  EXPECT_EQ(machine->calls, (std::vector<std::string>{"path", "id", "name", "name", "friendly", "edid", "modes",
                                                      "modes", "scale", "hdr"}));
}

TEST(DeviceDisplayName, NamesOnlyActiveDisplays) {
  auto machine = testing::makeExtendedMachine(2);
  machine->deactivate(1);
  WinDisplayDevice device{machine};
  LogCapture log;
  EXPECT_EQ(device.getDisplayName(simDeviceId(0)), "\\\\.\\DISPLAY1");

  EXPECT_EQ(device.getDisplayName(simDeviceId(1)), "");
  EXPECT_TRUE(log.contains(Level::Debug, "Failed to find device for " + simDeviceId(1) + "!"));

  // The lookups above made queries of their own. Clearing the records first lets the zero below
  // show that an empty id is answered without any query.
  machine->clearRecords();
  EXPECT_EQ(device.getDisplayName(""), "");
  EXPECT_EQ(machine->queryCount(QueryType::Active) + machine->queryCount(QueryType::All), 0u);
}

TEST(DeviceConstruction, NullLayerIsALogicError) {
  try {
    WinDisplayDevice device{nullptr};
    // Reached if the constructor accepts the null pointer. An exception of another type would pass
    // the handler below and fail the test too.
    FAIL() << "constructed without a layer";
  } catch (const std::logic_error& error) {
    EXPECT_STREQ(error.what(), "Nullptr provided for WinApiLayerInterface in WinDisplayDevice!");
  }
}

// The name becomes the suffix of the test name, the code is what the mocked call returns, and
// available is the answer expected from it.
struct AccessRow {
  const char* name;
  LONG code;
  bool available;
};

class ApiAccess : public ::testing::TestWithParam<AccessRow> {};

TEST_P(ApiAccess, ValidatesTheDatabaseConfiguration) {
  const auto& row = GetParam();
  // A strict mock fails on calls that were not announced, so the check may use the two calls below
  // and nothing else.
  auto api = std::make_shared<::testing::StrictMock<testing::MockWinApiLayer>>();
  // 0x4F is SDC_VALIDATE (0x40) plus SDC_USE_DATABASE_CURRENT (0x0F). The configuration is tested
  // but not applied, and since it comes from the database, both lists are empty. The error text is
  // fetched for a success as well, because the result is logged either way.
  EXPECT_CALL(*api, setDisplayConfig(::testing::IsEmpty(), ::testing::IsEmpty(), 0x4Fu))
      .WillOnce(::testing::Return(row.code));
  EXPECT_CALL(*api, getErrorString(static_cast<int>(row.code))).WillOnce(::testing::Return("[code: text]"));
  WinDisplayDevice device{api};
  LogCapture log;
  EXPECT_EQ(device.isApiAccessAvailable(), row.available);
  EXPECT_TRUE(log.contains(Level::Debug, "WinDisplayDevice::isApiAccessAvailable result: [code: text]"));
}

INSTANTIATE_TEST_SUITE_P(Rows, ApiAccess,
                         ::testing::Values(AccessRow{"success", ERROR_SUCCESS, true},
                                           AccessRow{"access_denied", ERROR_ACCESS_DENIED, false},
                                           AccessRow{"gen_failure", ERROR_GEN_FAILURE, false}),
                         [](const auto& info) { return std::string{info.param.name}; });

}  // namespace
}  // namespace velkor
