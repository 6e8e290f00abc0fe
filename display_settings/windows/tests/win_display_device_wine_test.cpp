#include <gtest/gtest.h>

#include <memory>

#include "display_settings/windows/win_api_layer.h"
#include "display_settings/windows/win_display_device.h"

// The device over the real Windows API layer. The test platform has one monitor and ignores
// configuration changes, so this proves that the real calls are made and their answers read;
// behaviour over several displays is proven on the simulated machine.

namespace velkor {
namespace {

class RealDisplay : public ::testing::Test {
 protected:
  void SetUp() override {
    devices = device.enumAvailableDevices(DeviceInfoDetail::Basic);
    if (devices.empty()) {
      GTEST_SKIP() << "this machine reports no display";
    }
  }

  std::shared_ptr<WinApiLayer> layer = std::make_shared<WinApiLayer>();
  WinDisplayDevice device{layer};
  EnumeratedDeviceList devices;
};

TEST_F(RealDisplay, EnumeratesAnActivePrimaryDisplay) {
  const auto primary = std::find_if(devices.begin(), devices.end(),
                                    [](const auto& listed) { return listed.info && listed.info->primary; });
  ASSERT_NE(primary, devices.end());
  EXPECT_EQ(primary->device_id.size(), 38u);
  EXPECT_EQ(primary->device_id.front(), '{');
  EXPECT_FALSE(primary->monitor_device_path.empty());
  EXPECT_EQ(primary->display_name.rfind("\\\\.\\DISPLAY", 0), 0u) << primary->display_name;
  EXPECT_EQ(primary->info->origin_point, (Point{0, 0}));
  EXPECT_GT(primary->info->resolution.width, 0u);
  EXPECT_EQ(device.getDisplayName(primary->device_id), primary->display_name);
  EXPECT_TRUE(device.isPrimary(primary->device_id));
}

TEST_F(RealDisplay, TopologyModesAndHdrOfTheActiveDisplays) {
  const auto topology = device.getCurrentTopology();
  ASSERT_TRUE(device.isTopologyValid(topology));
  DeviceIdSet ids;
  for (const auto& group : topology) {
    ids.insert(group.begin(), group.end());
  }
  const auto modes = device.getCurrentDisplayModes(ids);
  ASSERT_EQ(modes.size(), ids.size());
  for (const auto& listed : devices) {
    if (listed.info) {
      EXPECT_EQ(modes.at(listed.device_id).resolution, listed.info->resolution);
    }
  }
  EXPECT_EQ(device.getCurrentHdrStates(ids).size(), ids.size());
  // Already in place: nothing is applied.
  EXPECT_TRUE(device.setTopology(topology));
  EXPECT_TRUE(device.setDisplayModesTemporarily(modes));
}

TEST_F(RealDisplay, ApiAccessIsValidated) { EXPECT_TRUE(device.isApiAccessAvailable()); }

}  // namespace
}  // namespace velkor
