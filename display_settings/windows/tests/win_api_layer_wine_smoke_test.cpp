// The real layer on the machine it runs on. Under Wine that is one monitor in the classic layout,
// no EDID, no HDR, no preferred mode and a SetDisplayConfig that accepts everything; the test
// checks that the real calls are made and what they give is parsed.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "display_settings/testing/log_capture.h"
#include "display_settings/windows/win_api_layer.h"

namespace velkor {
namespace {

using testing::LogCapture;
using Level = Logger::LogLevel;

class WineSmokeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto result = layer.queryDisplayConfig(QueryType::Active);
    ASSERT_TRUE(result);
    config = *result;
    ASSERT_EQ(config.paths.size(), 1u);
  }

  WinApiLayer layer;
  DisplayConfigQueryResult config;
};

TEST_F(WineSmokeTest, OneActivePathInTheSplitLayout) {
  const auto& path = config.paths[0];
  EXPECT_NE(path.flags & DISPLAYCONFIG_PATH_ACTIVE, 0u);
  ASSERT_LT(path.sourceInfo.sourceModeInfoIdx, config.modes.size());
  EXPECT_EQ(config.modes[path.sourceInfo.sourceModeInfoIdx].infoType, DISPLAYCONFIG_MODE_INFO_TYPE_SOURCE);
  ASSERT_LT(path.targetInfo.targetModeInfoIdx, config.modes.size());
  EXPECT_EQ(config.modes[path.targetInfo.targetModeInfoIdx].infoType, DISPLAYCONFIG_MODE_INFO_TYPE_TARGET);
}

TEST_F(WineSmokeTest, GdiNameOfTheDisplay) {
  EXPECT_EQ(layer.getDisplayName(config.paths[0]), "\\\\.\\DISPLAY1");
  EXPECT_EQ(layer.getFriendlyName(config.paths[0]), "");
}

// Wine's monitor has no EDID and an instance id with a single '&', so its id comes from the device
// path; the value is SHA-1 over 16 zero bytes and the path's UTF-16LE bytes, computed in Python.
TEST_F(WineSmokeTest, MonitorWithoutEdidGetsTheIdOfItsPath) {
  LogCapture log{Level::Verbose};
  EXPECT_EQ(layer.getMonitorDevicePath(config.paths[0]),
            "\\\\?\\DISPLAY#Default_Monitor#0000&0000#{E6F07B5F-EE97-4A90-B076-33F57BF4EAA7}");
  EXPECT_EQ(layer.getDeviceId(config.paths[0]), "{abc0990f-e6e7-5664-976f-651d19041655}");
  EXPECT_TRUE(log.contains(Level::Verbose, "EDID registry value not found for this device; proceeding without EDID."));
  EXPECT_TRUE(log.contains(Level::Error,
                           "Failed to split off the stable part from instance id string "
                           "DISPLAY\\DEFAULT_MONITOR\\0000&0000"));
  EXPECT_TRUE(layer.getEdid(config.paths[0]).empty());
}

TEST_F(WineSmokeTest, ModesComeFromTheGdiList) {
  const auto modes = layer.getSupportedDisplayModes(config.paths[0]);
  for (const auto size : {Resolution{640, 480}, Resolution{800, 600}, Resolution{1024, 768}}) {
    EXPECT_TRUE(std::any_of(
        modes.begin(), modes.end(),
        [&](const DisplayMode& mode) { return mode.resolution == size && mode.refresh_rate.denominator == 1; }))
        << size.width << "x" << size.height;
  }
  EXPECT_EQ(layer.getSupportedDisplayModes(config.paths[0]), modes);
}

TEST_F(WineSmokeTest, NoHdrNoPreferredModeAndASystemScale) {
  EXPECT_FALSE(layer.getHdrState(config.paths[0]));
  EXPECT_FALSE(layer.getPreferredResolution(config.paths[0]));
  const auto& source = config.modes[config.paths[0].sourceInfo.sourceModeInfoIdx].sourceMode;
  EXPECT_EQ(layer.getDisplayScale("\\\\.\\DISPLAY1", source), (Rational{100, 100}));
}

TEST_F(WineSmokeTest, ValidationOfTheCurrentConfigurationSucceeds) {
  EXPECT_EQ(layer.setDisplayConfig(config.paths, config.modes,
                                   SDC_USE_SUPPLIED_DISPLAY_CONFIG | SDC_VALIDATE | SDC_VIRTUAL_MODE_AWARE),
            0);
}

}  // namespace
}  // namespace velkor
