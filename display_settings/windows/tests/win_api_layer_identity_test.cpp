// Device ids here are the values of the independently computed vectors of api_device_id_test.cpp:
// SHA-1 over 16 zero bytes and the name bytes, computed in Python.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "display_settings/testing/fake_platform_setupapi.h"
#include "display_settings/testing/log_capture.h"
#include "display_settings/windows/tests/api_test_support.h"
#include "display_settings/windows/win_api_layer.h"

namespace velkor {
namespace {

using testing::FakeMonitorInterface;
using testing::FakePlatformApi;
using testing::FakeSetupApi;
using testing::LogCapture;
using Level = Logger::LogLevel;

// As the display configuration reports it; SetupAPI lists the same path in lower case.
const std::wstring kDevicePath = L"\\\\?\\DISPLAY#Default_Monitor#0000&0000#{e6f07b5f-ee97-4a90-b076-33f57bf4eaa7}";
// The three ids tell how much was found out about the monitor: its path alone, EDID with instance
// id, or instance id alone. A test that expects one of them thereby checks which data went into
// the hash.
const char kPathId[] = "{ce58dc99-bfba-51a8-a430-f8d9fc7ee803}";
const char kEdidAndInstanceId[] = "{27d9ef1f-eabb-50f2-b892-b710c8c6d3cd}";
const char kInstanceIdOnly[] = "{117a6fcd-758e-58a5-9e09-d8f4cbcff822}";
const std::vector<std::uint8_t> kEdid{0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x10, 0xAC, 0x12, 0x34};

// Gives the listed path another case than kDevicePath, so a match shows that the search ignores
// case.
std::wstring lower(std::wstring text) {
  for (auto& c : text) {
    c = static_cast<wchar_t>(towlower(c));
  }
  return text;
}

// The instance id has the three ampersands that the split needs. The piece between the second and
// the third, the 0 in 5&1a2b3c4d&0&UID4352, stays out of the hash, so the id does not change with
// it.
FakeMonitorInterface monitor() { return {lower(kDevicePath), L"DISPLAY\\ABC1234\\5&1a2b3c4d&0&UID4352", kEdid}; }

FakeMonitorInterface otherMonitor() {
  return {L"\\\\?\\display#other#1&2&3#{e6f07b5f-ee97-4a90-b076-33f57bf4eaa7}", L"DISPLAY\\OTHER\\1&2&3&4",
          std::vector<std::uint8_t>{0x01}};
}

class DeviceIdentityTest : public ::testing::Test {
 protected:
  DeviceIdentityTest() {
    setup.install(fake);
    fake.api.displayConfigGetDeviceInfo = [this](DISPLAYCONFIG_DEVICE_INFO_HEADER* header) {
      EXPECT_EQ(header->type, DISPLAYCONFIG_DEVICE_INFO_GET_TARGET_NAME);
      // Size of the whole DISPLAYCONFIG_TARGET_DEVICE_NAME, not of its header: 20 bytes of header,
      // 16 of flags, technology and ids, 128 of friendly name and 256 of device path.
      EXPECT_EQ(header->size, 420u);
      EXPECT_EQ(header->id, 271u);
      EXPECT_EQ(header->adapterId.LowPart, 7u);
      if (target_name_error != 0) {
        return target_name_error;
      }
      // The header is the first member of the structure, which makes the cast valid. The copy adds
      // no terminator and checks no length, so target_path has to stay below the 128 characters of
      // monitorDevicePath, and the string ends where the caller's zeroed buffer begins.
      auto* name = reinterpret_cast<DISPLAYCONFIG_TARGET_DEVICE_NAME*>(header);
      std::copy(target_path.begin(), target_path.end(), name->monitorDevicePath);
      return static_cast<LONG>(ERROR_SUCCESS);
    };
  }

  WinApiLayer& layer() {
    if (!layer_) {
      layer_ = std::make_unique<WinApiLayer>(fake.api);
    }
    return *layer_;
  }

  // Source and target on different adapters: identity reads the target's.
  const DISPLAYCONFIG_PATH_INFO path = [] {
    auto p = testing::makePath(3, 0, 0, 271, 0, 0, DISPLAYCONFIG_PATH_ACTIVE);
    p.targetInfo.adapterId = {7, 0};
    return p;
  }();

  FakePlatformApi fake;
  FakeSetupApi setup;
  std::wstring target_path = kDevicePath;
  LONG target_name_error = 0;

 private:
  // Last member, so the layer is destroyed before the two fakes it works on.
  std::unique_ptr<WinApiLayer> layer_;
};

TEST_F(DeviceIdentityTest, EdidAndStableInstanceIdMakeTheId) {
  // The other monitor comes first, so the search has to pass over an entry that does not match.
  setup.interfaces = {otherMonitor(), monitor()};
  LogCapture log{Level::Verbose};

  EXPECT_EQ(layer().getDeviceId(path), kEdidAndInstanceId);

  // The hash input is the twelve EDID bytes, then the instance id with two bytes per character,
  // low byte first, and its closing NUL. A change in order, width or NUL would change the ids.
  EXPECT_TRUE(log.contains(Level::Verbose,
                           "Creating device id from EDID + instance ID: [0x00 0xFF 0xFF 0xFF 0xFF 0xFF "
                           "0xFF 0x00 0x10 0xAC 0x12 0x34 0x44 0x00 0x49 0x00 0x53 0x00 0x50 0x00 0x4C "
                           "0x00 0x41 0x00 0x59 0x00 0x5C 0x00 0x41 0x00 0x42 0x00 0x43 0x00 0x31 0x00 "
                           "0x32 0x00 0x33 0x00 0x34 0x00 0x5C 0x00 0x35 0x00 0x26 0x00 0x31 0x00 0x61 "
                           "0x00 0x32 0x00 0x62 0x00 0x33 0x00 0x63 0x00 0x34 0x00 0x64 0x00 0x26 0x00 "
                           "0x55 0x00 0x49 0x00 0x44 0x00 0x34 0x00 0x33 0x00 0x35 0x00 0x32 0x00 0x00 "
                           "0x00]"));
  EXPECT_TRUE(log.contains(Level::Verbose,
                           "Created device id: \\\\?\\DISPLAY#Default_Monitor#0000&0000#"
                           "{e6f07b5f-ee97-4a90-b076-33f57bf4eaa7} -> " +
                               std::string{kEdidAndInstanceId}));
  // EDID and instance id come out of one search, so a single device set is opened, and it is
  // released again.
  EXPECT_EQ(setup.open_sets, 1);
  EXPECT_EQ(setup.destroyed_sets, 1);
}

TEST_F(DeviceIdentityTest, SameMonitorOnAnotherAdapterAndTargetKeepsItsId) {
  setup.interfaces = {monitor()};
  const std::string first = layer().getDeviceId(path);
  auto moved = path;
  moved.targetInfo.id = 271;  // the fake checks the ids it is asked for; the LUID of the source differs
  // The source's adapter must not enter the id, which is built from what the target's device path
  // leads to.
  moved.sourceInfo.adapterId = {99, 1};
  EXPECT_EQ(layer().getDeviceId(moved), first);
}

TEST_F(DeviceIdentityTest, MissingEdidStillUsesTheInstanceId) {
  auto entry = monitor();
  // A monitor without an EDID value is an expected case: it is logged as Verbose, not as a
  // warning, and the instance id alone makes the id.
  entry.edid.reset();
  setup.interfaces = {entry};
  LogCapture log{Level::Verbose};

  EXPECT_EQ(layer().getDeviceId(path), kInstanceIdOnly);
  EXPECT_TRUE(log.contains(Level::Verbose, "EDID registry value not found for this device; proceeding without EDID."));
  EXPECT_TRUE(layer().getEdid(path).empty());
}

TEST_F(DeviceIdentityTest, UnlistedMonitorGetsTheIdOfItsPath) {
  setup.interfaces = {otherMonitor()};
  LogCapture log{Level::Verbose};

  // With no listed interface to read from, the path itself is hashed, so the monitor still gets an
  // id.
  EXPECT_EQ(layer().getDeviceId(path), kPathId);
  EXPECT_TRUE(log.contains(Level::Verbose,
                           "Creating device id from path \\\\?\\DISPLAY#Default_Monitor#0000&0000#"
                           "{e6f07b5f-ee97-4a90-b076-33f57bf4eaa7}"));
  EXPECT_EQ(setup.destroyed_sets, 1);
}

struct SplitFailureRow {
  const char* name;
  const wchar_t* instance_id;
  const char* expected_line;
};

class InstanceIdSplitFailure : public DeviceIdentityTest, public ::testing::WithParamInterface<SplitFailureRow> {};

TEST_P(InstanceIdSplitFailure, FallsBackToThePathAndLogsWithoutTheNul) {
  auto entry = monitor();
  entry.instance_id = GetParam().instance_id;
  setup.interfaces = {entry};
  LogCapture log{Level::Verbose};

  EXPECT_EQ(layer().getDeviceId(path), kPathId);
  EXPECT_TRUE(log.contains(Level::Error, GetParam().expected_line));
  // The closing NUL that is hashed with the instance id must not reach the log text, where it
  // would cut the line short for C string readers.
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.text.find('\0'), std::string::npos) << "NUL inside: " << line.text.c_str();
  }
}

// The split needs the second ampersand for the stable part and the third for the semi-stable one.
// A&B&C has two, so the second step fails; A&B and the string without any fail at the first. The
// id then comes from the path alone, and the EDID is not used either.
INSTANTIATE_TEST_SUITE_P(
    Table, InstanceIdSplitFailure,
    ::testing::Values(
        SplitFailureRow{"TwoAmpersands", L"A&B&C",
                        "Failed to split off the semi-stable part from instance id string A&B&C"},
        SplitFailureRow{"OneAmpersand", L"A&B", "Failed to split off the stable part from instance id string A&B"},
        SplitFailureRow{"NoAmpersand", L"DISPLAY\\DEFAULT_MONITOR\\0000",
                        "Failed to split off the stable part from instance id string DISPLAY\\DEFAULT_MONITOR\\0000"}),
    [](const auto& info) { return std::string{info.param.name}; });

TEST_F(DeviceIdentityTest, FailedTargetNameQueryLeavesEverythingEmpty) {
  target_name_error = ERROR_GEN_FAILURE;
  const std::string failure = layer().getErrorString(ERROR_GEN_FAILURE);
  LogCapture log{Level::Verbose};

  EXPECT_EQ(layer().getMonitorDevicePath(path), "");
  EXPECT_TRUE(layer().getEdid(path).empty());
  EXPECT_EQ(layer().getDeviceId(path), "");
  EXPECT_TRUE(log.contains(Level::Error, failure + " failed to get target device name!"));
  // Without a device path there is nothing to look up, so no SetupAPI set may be opened.
  EXPECT_EQ(setup.open_sets, 0);
}

TEST_F(DeviceIdentityTest, EmptyTargetPathLeavesEverythingEmpty) {
  // Here the query succeeds but gives no path. That has to end like a failed query, not with the
  // hash of an empty string.
  target_path.clear();
  EXPECT_EQ(layer().getDeviceId(path), "");
  EXPECT_TRUE(layer().getEdid(path).empty());
  EXPECT_EQ(setup.open_sets, 0);
}

TEST_F(DeviceIdentityTest, DevicePathAndEdidAreReadAsTheyAre) {
  setup.interfaces = {monitor()};
  // The path keeps the case in which the display configuration reports it, not the lower case of
  // the listing.
  EXPECT_EQ(layer().getMonitorDevicePath(path),
            "\\\\?\\DISPLAY#Default_Monitor#0000&0000#{e6f07b5f-ee97-4a90-b076-33f57bf4eaa7}");
  const auto edid = layer().getEdid(path);
  ASSERT_EQ(edid.size(), kEdid.size());
  for (std::size_t i = 0; i < edid.size(); ++i) {
    EXPECT_EQ(static_cast<std::uint8_t>(edid[i]), kEdid[i]);
  }
}

// Each row breaks one step of the search; "%E" stands for the error text of the row's code.
struct SearchFailureRow {
  const char* name;
  // A plain function pointer, so the lambdas in the table cannot capture. It gets both the fake
  // API and the monitor, because a row breaks either the device set or this one entry.
  void (*breakIt)(FakeSetupApi&, FakeMonitorInterface&);
  const char* expected_id;
  bool edid_read;
  Level level;
  const char* expected_line;
  // Fills in %E; rows whose line has no %E leave it at 0.
  int code;
};

class SetupApiSearchFailure : public DeviceIdentityTest, public ::testing::WithParamInterface<SearchFailureRow> {};

TEST_P(SetupApiSearchFailure, DegradesTheResultAndReleasesTheSet) {
  auto entry = monitor();
  GetParam().breakIt(setup, entry);
  // Added after breakIt has run, since the list holds a copy that later changes to entry would not
  // reach.
  setup.interfaces.push_back(entry);
  const std::string expected = [&] {
    std::string text = GetParam().expected_line;
    if (const auto at = text.find("%E"); at != std::string::npos) {
      text.replace(at, 2, layer().getErrorString(GetParam().code));
    }
    return text;
  }();
  LogCapture log{Level::Verbose};

  EXPECT_EQ(layer().getDeviceId(path), GetParam().expected_id);
  EXPECT_TRUE(log.contains(GetParam().level, expected)) << expected;
  // getEdid searches again with the same fault in place, so it too must come back empty where the
  // row says that the EDID could not be read.
  EXPECT_EQ(layer().getEdid(path).empty(), !GetParam().edid_read);
  // Covers both searches: whichever step failed, a set that was opened has to be destroyed.
  EXPECT_EQ(setup.destroyed_sets, setup.open_sets);
}

// The expected id follows from how far the search gets. A failure up to the reading of the
// instance id leaves only the path. After that, trouble with the registry key or value costs just
// the EDID. RegCloseKey and SetupDiDestroyDeviceInfoList fail after the data was read, so the full
// id stands and an error is logged. An EDID value that is empty or has vanished counts as absent
// and is logged as Verbose.
INSTANTIATE_TEST_SUITE_P(
    Table, SetupApiSearchFailure,
    ::testing::Values(
        SearchFailureRow{"ClassDevs", [](FakeSetupApi& s, FakeMonitorInterface&) { s.class_devs_fail = true; }, kPathId,
                         false, Level::Warning, "%E \"SetupDiGetClassDevsW\" failed.", ERROR_ACCESS_DENIED},
        SearchFailureRow{"DetailSize", [](FakeSetupApi&, FakeMonitorInterface& m) { m.detail_size_unknown = true; },
                         kPathId, false, Level::Warning,
                         "%E \"SetupDiGetDeviceInterfaceDetailW\" failed while getting size.",
                         ERROR_INSUFFICIENT_BUFFER},
        SearchFailureRow{"Detail", [](FakeSetupApi&, FakeMonitorInterface& m) { m.detail_fails = true; }, kPathId,
                         false, Level::Warning, "%E \"SetupDiGetDeviceInterfaceDetailW\" failed.",
                         ERROR_INVALID_FUNCTION},
        SearchFailureRow{"InstanceIdSize",
                         [](FakeSetupApi&, FakeMonitorInterface& m) { m.instance_size_unknown = true; }, kPathId, false,
                         Level::Warning, "%E \"SetupDiGetDeviceInstanceIdW\" failed while getting size.",
                         ERROR_INSUFFICIENT_BUFFER},
        SearchFailureRow{"InstanceId", [](FakeSetupApi&, FakeMonitorInterface& m) { m.instance_fails = true; }, kPathId,
                         false, Level::Warning, "%E \"SetupDiGetDeviceInstanceIdW\" failed.", ERROR_INVALID_FUNCTION},
        SearchFailureRow{"OpenKey", [](FakeSetupApi&, FakeMonitorInterface& m) { m.open_key_fails = true; },
                         kInstanceIdOnly, false, Level::Warning,
                         "%E \"SetupDiOpenDevRegKey\" failed; proceeding without EDID.",
                         static_cast<int>(ERROR_KEY_DOES_NOT_EXIST)},
        SearchFailureRow{
            "EdidSize", [](FakeSetupApi&, FakeMonitorInterface& m) { m.edid_size_error = ERROR_ACCESS_DENIED; },
            kInstanceIdOnly, false, Level::Warning,
            "%E \"RegQueryValueExW\" failed when getting size; proceeding without EDID.", ERROR_ACCESS_DENIED},
        SearchFailureRow{"EdidZeroSize", [](FakeSetupApi&, FakeMonitorInterface& m) { m.edid_size_zero = true; },
                         kInstanceIdOnly, false, Level::Verbose,
                         "EDID registry value has zero size; proceeding without EDID.", 0},
        SearchFailureRow{"EdidData",
                         [](FakeSetupApi&, FakeMonitorInterface& m) { m.edid_data_error = ERROR_MORE_DATA; },
                         kInstanceIdOnly, false, Level::Warning,
                         "%E \"RegQueryValueExW\" failed when getting data; proceeding without EDID.", ERROR_MORE_DATA},
        SearchFailureRow{"EdidVanished",
                         [](FakeSetupApi&, FakeMonitorInterface& m) { m.edid_data_error = ERROR_FILE_NOT_FOUND; },
                         kInstanceIdOnly, false, Level::Verbose,
                         "EDID registry value disappeared during read; proceeding without EDID.", 0},
        SearchFailureRow{"CloseKey",
                         [](FakeSetupApi&, FakeMonitorInterface& m) { m.close_error = ERROR_INVALID_HANDLE; },
                         kEdidAndInstanceId, true, Level::Error, "%E \"RegCloseKey\" failed.", ERROR_INVALID_HANDLE},
        SearchFailureRow{"DestroyList", [](FakeSetupApi& s, FakeMonitorInterface&) { s.destroy_fails = true; },
                         kEdidAndInstanceId, true, Level::Error, "%E \"SetupDiDestroyDeviceInfoList\" failed.",
                         ERROR_INVALID_HANDLE}),
    [](const auto& info) { return std::string{info.param.name}; });

TEST_F(DeviceIdentityTest, FailedInterfaceEnumerationMovesOnToTheNextIndex) {
  auto broken = otherMonitor();
  broken.enum_error = ERROR_INVALID_DATA;
  // The failing entry comes first: the search has to warn and go on to index 1, or the monitor
  // behind it would be missed.
  setup.interfaces = {broken, monitor()};
  const std::string invalid = layer().getErrorString(ERROR_INVALID_DATA);
  LogCapture log{Level::Verbose};

  EXPECT_EQ(layer().getDeviceId(path), kEdidAndInstanceId);
  EXPECT_TRUE(log.contains(Level::Warning, invalid + " \"SetupDiEnumDeviceInterfaces\" failed."));
}

TEST_F(DeviceIdentityTest, SearchStopsAtTheFirstMatch) {
  setup.interfaces = {monitor(), otherMonitor(), otherMonitor()};
  static_cast<void>(layer().getDeviceId(path));
  // The match sits at index 0, so the two entries after it must not be enumerated.
  EXPECT_EQ(setup.enumerated, 1);
}

}  // namespace
}  // namespace velkor
