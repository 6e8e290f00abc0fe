#pragma once

// One display device over a fresh simulated machine, with everything it logs captured. The
// machine's records are cleared after the device is built, so a test sees only the calls made
// by what it exercises. No request may get through only by the layer's classic retry: one that
// did carried a stale mode index or lost a path's flag, which the retry would only hide.

#include <gtest/gtest.h>

#include <memory>
#include <utility>

#include "display_settings/testing/log_capture.h"
#include "display_settings/testing/simulated_display_machine.h"
#include "display_settings/windows/win_display_device.h"

namespace velkor::testing {

class DeviceOnMachine : public ::testing::Test {
 protected:
  void useMachine(std::shared_ptr<SimulatedDisplayMachine> sim) {
    machine = std::move(sim);
    device = std::make_unique<WinDisplayDevice>(machine);
    machine->clearRecords();
  }

  void TearDown() override {
    if (machine) {
      EXPECT_EQ(machine->classicLayoutRescues(), 0u);
    }
  }

  std::shared_ptr<SimulatedDisplayMachine> machine;
  std::unique_ptr<WinDisplayDevice> device;
  LogCapture log{Logger::LogLevel::Debug};
};

}  // namespace velkor::testing
