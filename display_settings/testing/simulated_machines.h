#pragma once

// Ready-made simulated machines for tests: one to four displays on one or two adapters, with
// device ids that sort in a different order than the displays were plugged in.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "display_settings/testing/simulated_display_machine.h"

namespace velkor::testing {

// The device id of display n of the ready-made machines: display 0 is "{dev-c}", 1 "{dev-a}",
// 2 "{dev-d}", 3 "{dev-b}".
[[nodiscard]] std::string simDeviceId(std::size_t display);

// A valid 128-byte EDID block of manufacturer "SIM" with that product code and serial number.
[[nodiscard]] std::vector<std::byte> simEdid(std::uint16_t product_code, std::uint32_t serial_number);

// A monitor with that id, an EDID (product code 0x1000 + n, serial n + 1), a device path, a friendly name, a small mode
// list around 1920x1080 and 2560x1440 at 60 Hz (59.94 too) and 144 Hz, and HDR support.
[[nodiscard]] SimMonitor simMonitor(std::size_t display);

// `count` displays on one adapter with four sources, each active on its own source and laid
// out left to right at 1920x1080 @ 60 Hz, display 0 primary. Saved to the display database.
[[nodiscard]] std::shared_ptr<SimulatedDisplayMachine> makeExtendedMachine(std::size_t count);

// `count` displays on one adapter, each on its own source, stacked from the top down at
// 1920x1080 @ 60 Hz, display 0 primary at the top. Saved to the display database.
[[nodiscard]] std::shared_ptr<SimulatedDisplayMachine> makeStackedMachine(std::size_t count);

// Displays 0 and 1 cloned on source 0 at (0, 0), further displays extended to the right.
[[nodiscard]] std::shared_ptr<SimulatedDisplayMachine> makeClonedMachine(std::size_t count);

// Two adapters of two sources each; display 0 on the first, display 1 on the second, both on
// source 0 and extended.
[[nodiscard]] std::shared_ptr<SimulatedDisplayMachine> makeTwoAdapterMachine();

// A laptop: display 0 is its own panel (internal) at the origin, display 1 an external monitor to
// its right, both at 1920x1080 @ 60 Hz on one adapter of four sources. Saved to the display
// database, which so remembers the two extended and nothing else.
[[nodiscard]] std::shared_ptr<SimulatedDisplayMachine> makeLaptopMachine();

}  // namespace velkor::testing
