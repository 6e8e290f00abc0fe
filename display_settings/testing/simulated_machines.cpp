/*
 * Builds the simulated monitors and machines that tests start from. simMonitor derives a monitor's
 * identity from its display index alone, so tests can recompute an id or EDID without asking the
 * machine. Each machine builder then follows one order: add an adapter, add displays to it,
 * activate them at 1920x1080 @ 60 Hz, and save to the database last. Later changes a test makes
 * without saving therefore differ from what the database keeps.
 */
#include "display_settings/testing/simulated_machines.h"

#include <array>

namespace velkor::testing {

namespace {

constexpr std::array<const char*, 4> kIds{"{dev-c}", "{dev-a}", "{dev-d}", "{dev-b}"};
const DisplayMode kFullHd60{{1920, 1080}, {60, 1}};

LUID luid(DWORD low) {
  LUID id{};
  id.LowPart = low;
  id.HighPart = 0;
  return id;
}

}  // namespace

std::string simDeviceId(std::size_t display) {
  // Past the fixed table the index itself forms the id: display 4 gives "{dev-4}".
  return display < kIds.size() ? kIds[display] : "{dev-" + std::to_string(display) + "}";
}

std::vector<std::byte> simEdid(std::uint16_t product_code, std::uint32_t serial_number) {
  std::vector<std::byte> block(128, std::byte{0});
  const std::array<std::uint8_t, 8> header{0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  for (std::size_t index = 0; index < header.size(); ++index) {
    block[index] = std::byte{header[index]};
  }
  // "SIM": letters 19, 9 and 13 in three 5-bit fields over bytes 8 and 9.
  block[8] = std::byte{0x4D};
  block[9] = std::byte{0x2D};
  // Multi-byte fields go in low byte first: product code 0x1001 is stored as 01 10, and the serial
  // number follows in the same order.
  block[10] = std::byte{static_cast<std::uint8_t>(product_code & 0xFF)};
  block[11] = std::byte{static_cast<std::uint8_t>(product_code >> 8)};
  for (std::size_t index = 0; index < 4; ++index) {
    block[12 + index] = std::byte{static_cast<std::uint8_t>(serial_number >> (8 * index))};
  }
  unsigned sum = 0;
  for (std::size_t index = 0; index < 127; ++index) {
    sum += std::to_integer<unsigned>(block[index]);
  }
  // Brings the sum of all 128 bytes to a multiple of 256, so it must come after every other write
  // to the block. A sum of 1000 leaves 232 and stores 24; the outer modulo turns 256 into 0 when
  // the sum is already a multiple.
  block[127] = std::byte{static_cast<std::uint8_t>((256 - sum % 256) % 256)};
  return block;
}

SimMonitor simMonitor(std::size_t display) {
  SimMonitor monitor;
  monitor.device_id = simDeviceId(display);
  monitor.edid = simEdid(static_cast<std::uint16_t>(0x1000 + display), static_cast<std::uint32_t>(display + 1));
  monitor.device_path = "\\\\?\\DISPLAY#SIM000" + std::to_string(display) + "#" + std::to_string(display) + "&0&UID" +
                        std::to_string(display);
  monitor.friendly_name = "Sim Monitor " + std::to_string(display);
  // The highest rate listed for 1920x1080 is 144 Hz, and the HDR switch test expects exactly that
  // rate, so changing this list can change test results.
  monitor.supported_modes = {
      {{1920, 1080}, {60, 1}}, {{1920, 1080}, {60000, 1001}}, {{1920, 1080}, {144, 1}},
      {{2560, 1440}, {60, 1}}, {{2560, 1440}, {165, 1}},      {{1280, 720}, {60, 1}},
  };
  // Differs on purpose-built machines from the active 1920x1080, so preferred and current
  // resolution can be told apart.
  monitor.preferred_resolution = Resolution{2560, 1440};
  monitor.hdr_supported = true;
  return monitor;
}

namespace {

// `count` displays on one adapter, each on its own source at 1920x1080 @ 60 Hz, one after the
// other by the given step from the origin.
std::shared_ptr<SimulatedDisplayMachine> makeLinedUpMachine(std::size_t count, Point step) {
  auto machine = std::make_shared<SimulatedDisplayMachine>();
  const auto adapter = machine->addAdapter(luid(0x1000), 4);
  for (std::size_t index = 0; index < count; ++index) {
    const auto display = machine->addDisplay(adapter, simMonitor(index));
    const auto n = static_cast<std::int32_t>(index);
    // The index serves as source id too, so four displays use up the adapter's sources 0 to 3.
    // With a step of {1920, 0}, display 2 lands at (3840, 0).
    machine->activate(display, static_cast<std::uint32_t>(index), kFullHd60, {step.x * n, step.y * n});
  }
  machine->saveToDatabase();
  return machine;
}

}  // namespace

std::shared_ptr<SimulatedDisplayMachine> makeExtendedMachine(std::size_t count) {
  return makeLinedUpMachine(count, {1920, 0});
}

std::shared_ptr<SimulatedDisplayMachine> makeStackedMachine(std::size_t count) {
  return makeLinedUpMachine(count, {0, 1080});
}

std::shared_ptr<SimulatedDisplayMachine> makeClonedMachine(std::size_t count) {
  auto machine = std::make_shared<SimulatedDisplayMachine>();
  const auto adapter = machine->addAdapter(luid(0x1000), 4);
  for (std::size_t index = 0; index < count; ++index) {
    const auto display = machine->addDisplay(adapter, simMonitor(index));
    // Displays 0 and 1 share source 0, and later ones take the next source: display 2 gets source
    // 1 at x 1920, display 3 source 2 at x 3840.
    const std::uint32_t source = index < 2 ? 0 : static_cast<std::uint32_t>(index - 1);
    machine->activate(display, source, kFullHd60, {static_cast<std::int32_t>(1920 * source), 0});
  }
  machine->saveToDatabase();
  return machine;
}

std::shared_ptr<SimulatedDisplayMachine> makeTwoAdapterMachine() {
  auto machine = std::make_shared<SimulatedDisplayMachine>();
  const auto first = machine->addAdapter(luid(0x1000), 2);
  const auto second = machine->addAdapter(luid(0x2000), 2);
  machine->activate(machine->addDisplay(first, simMonitor(0)), 0, kFullHd60, {0, 0});
  // Source 0 again, but on the other adapter, so this display extends the desktop instead of
  // cloning the first.
  machine->activate(machine->addDisplay(second, simMonitor(1)), 0, kFullHd60, {1920, 0});
  machine->saveToDatabase();
  return machine;
}

std::shared_ptr<SimulatedDisplayMachine> makeLaptopMachine() {
  auto machine = std::make_shared<SimulatedDisplayMachine>();
  const auto adapter = machine->addAdapter(luid(0x1000), 4);
  auto panel = simMonitor(0);
  // Set before the panel is added; this flag distinguishes it from the external monitor when a
  // test applies an internal or external topology.
  panel.internal = true;
  panel.preferred_resolution = Resolution{1920, 1080};
  machine->activate(machine->addDisplay(adapter, panel), 0, kFullHd60, {0, 0});
  machine->activate(machine->addDisplay(adapter, simMonitor(1)), 1, kFullHd60, {1920, 0});
  machine->saveToDatabase();
  return machine;
}

}  // namespace velkor::testing
