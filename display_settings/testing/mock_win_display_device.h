/*
 * Lets a test script the answers of a display device and verify the calls made on it, with no
 * display state behind them.
 */
#pragma once

// GoogleMock of the display device seam, for tests that check which operations a caller makes,
// in which order and with which values.

#include <gmock/gmock.h>

#include <string>

#include "display_settings/windows/win_display_device_interface.h"

namespace velkor::testing {

class MockWinDisplayDevice : public WinDisplayDeviceInterface {
 public:
  // Without an action set by the test, gmock answers false for a bool, so an unscripted operation
  // looks to its caller like one that failed.
  MOCK_METHOD(bool, isApiAccessAvailable, (), (const, override));
  MOCK_METHOD(EnumeratedDeviceList, enumAvailableDevices, (DeviceInfoDetail), (const, override));
  MOCK_METHOD(std::string, getDisplayName, (const std::string&), (const, override));
  MOCK_METHOD(ActiveTopology, getCurrentTopology, (), (const, override));
  MOCK_METHOD(bool, isTopologyValid, (const ActiveTopology&), (const, override));
  MOCK_METHOD(bool, isSameTopology, (const ActiveTopology&, const ActiveTopology&), (const, override));
  MOCK_METHOD(bool, setTopology, (const ActiveTopology&), (override));
  MOCK_METHOD(DeviceDisplayModeMap, getCurrentDisplayModes, (const DeviceIdSet&), (const, override));
  MOCK_METHOD(bool, setDisplayModes, (const DeviceDisplayModeMap&), (override));
  // The three ways of setting modes are mocked apart, so an expectation on one of them also shows
  // which way the caller chose.
  MOCK_METHOD(bool, setDisplayModesTemporarily, (const DeviceDisplayModeMap&), (override));
  MOCK_METHOD(bool, setDisplayModesDirect, (const DeviceDisplayModeMap&), (override));
  MOCK_METHOD(bool, restoreFromWindowsDatabase, (), (override));
  MOCK_METHOD(bool, moveDisplayToOrigin, (const std::string&, const Point&), (override));
  MOCK_METHOD(bool, moveDisplaysToOrigins, (const DisplayOriginMap&), (override));
  MOCK_METHOD(bool, isPrimary, (const std::string&), (const, override));
  // Nothing links this to isPrimary: after a successful call the query still gives its scripted
  // answer, and a test that needs the change must script it.
  MOCK_METHOD(bool, setAsPrimary, (const std::string&), (override));
  MOCK_METHOD(HdrStateMap, getCurrentHdrStates, (const DeviceIdSet&), (const, override));
  MOCK_METHOD(bool, setHdrStates, (const HdrStateMap&), (override));
};

}  // namespace velkor::testing
