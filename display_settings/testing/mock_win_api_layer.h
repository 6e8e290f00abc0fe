/*
 * Lets a test script and check single calls to the Windows API layer without a display system
 * behind them. A call with no action set returns GoogleMock's default for its type: an empty
 * optional, string or vector, false, or zero. Call order is checked only where the test asks for
 * it, for example with InSequence.
 */
#pragma once

// GoogleMock of the Windows API layer, for tests where the order of the calls and the exact
// flags are what is checked. Behaviour over several displays belongs to the simulated machine.

#include <gmock/gmock.h>

#include <optional>
#include <string>
#include <vector>

#include "display_settings/windows/win_api_layer_interface.h"

namespace velkor::testing {

class MockWinApiLayer : public WinApiLayerInterface {
 public:
  MOCK_METHOD(std::string, getErrorString, (int), (const, override));
  MOCK_METHOD(std::optional<DisplayConfigQueryResult>, queryDisplayConfig, (QueryType), (const, override));
  MOCK_METHOD(std::string, getDeviceId, (const DISPLAYCONFIG_PATH_INFO&), (const, override));
  MOCK_METHOD(std::vector<std::byte>, getEdid, (const DISPLAYCONFIG_PATH_INFO&), (const, override));
  MOCK_METHOD(std::string, getMonitorDevicePath, (const DISPLAYCONFIG_PATH_INFO&), (const, override));
  MOCK_METHOD(std::string, getFriendlyName, (const DISPLAYCONFIG_PATH_INFO&), (const, override));
  MOCK_METHOD(std::string, getDisplayName, (const DISPLAYCONFIG_PATH_INFO&), (const, override));
  // The default result of 0 equals ERROR_SUCCESS, so an unscripted call looks like a configuration
  // that was applied. A test of the failure path has to return an error code itself.
  MOCK_METHOD(LONG, setDisplayConfig,
              (const std::vector<DISPLAYCONFIG_PATH_INFO>&, const std::vector<DISPLAYCONFIG_MODE_INFO>&, UINT32),
              (override));
  MOCK_METHOD(std::optional<HdrState>, getHdrState, (const DISPLAYCONFIG_PATH_INFO&), (const, override));
  // Defaults to false, so unlike setDisplayConfig an unscripted call reports failure.
  MOCK_METHOD(bool, setHdrState, (const DISPLAYCONFIG_PATH_INFO&, HdrState), (override));
  MOCK_METHOD(std::optional<Rational>, getDisplayScale, (const std::string&, const DISPLAYCONFIG_SOURCE_MODE&),
              (const, override));
  MOCK_METHOD(std::optional<Resolution>, getPreferredResolution, (const DISPLAYCONFIG_PATH_INFO&), (const, override));
  MOCK_METHOD(std::vector<DisplayMode>, getSupportedDisplayModes, (const DISPLAYCONFIG_PATH_INFO&), (const, override));
  MOCK_METHOD(void, recoverDisplayStack, (), (override));
};

}  // namespace velkor::testing
