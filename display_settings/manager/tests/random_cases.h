#pragma once

// Random simulated machines and requests for the manager's property tests, each drawn from one
// seed so that a failing case replays alone, and the checks those tests share.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "display_settings/testing/simulated_display_machine.h"
#include "display_settings/testing/simulated_view.h"
#include "display_settings/types/display_types.h"
#include "display_settings/types/settings_persistence.h"

namespace velkor::property {

class Dice {
 public:
  explicit Dice(std::uint64_t seed) : engine_(seed) {}
  std::size_t below(std::size_t count) { return static_cast<std::size_t>(engine_() % count); }
  bool chance(unsigned percent) { return below(100) < percent; }
  template <typename T>
  const T& pick(const std::vector<T>& items) {
    return items[below(items.size())];
  }

 private:
  std::mt19937_64 engine_;
};

// A number from the environment (decimal or 0x hex), or the fallback.
[[nodiscard]] std::uint64_t fromEnvironment(const char* name, std::uint64_t fallback);

// 1 to `max_displays` displays on one or two adapters. Active ones stand alone or join an earlier
// group on their adapter as its clone; each new group goes beside the desktop reaching furthest
// right or below the one reaching furthest down, the first at the origin, so the layout has no
// gaps and no overlaps. Some are rotated, some have HDR, some have drivers without
// virtual modes. Saved to the display database. The story tells what was built.
[[nodiscard]] std::shared_ptr<testing::SimulatedDisplayMachine> randomMachine(Dice& dice, std::size_t max_displays,
                                                                              std::ostream& story);

// Gives some of the HDR monitors the habit of taking their highest refresh rate when HDR is
// switched.
void giveSomeHdrRateMovers(Dice& dice, testing::SimulatedDisplayMachine& machine, std::ostream& story);

// Makes the display database remember another topology of the machine (some of its active
// displays, each on its own source, left to right) in modes other than the ones they run now; the
// machine is left as it was, and so is what the database keeps for its connected monitors.
void rememberAnotherTopologyInOtherModes(Dice& dice, testing::SimulatedDisplayMachine& machine, std::ostream& story);

// A request for one of the displays, none, or one that is not there, with some of resolution,
// refresh rate (double or fraction) and HDR state.
[[nodiscard]] SingleDisplayConfiguration randomRequest(Dice& dice, std::size_t displays);

// Equal as the library compares: a refresh rate within its tolerance of another is the same.
[[nodiscard]] bool sameAsSeen(const testing::SeenDisplay& lhs, const testing::SeenDisplay& rhs);
[[nodiscard]] bool sameAsSeen(const std::vector<testing::SeenDisplay>& lhs,
                              const std::vector<testing::SeenDisplay>& rhs);
[[nodiscard]] std::string describe(const std::vector<testing::SeenDisplay>& seen);

// What an apply that answered Ok did not reach of its request for the display it names: a
// resolution (and a rate at it) that the monitor supports in its orientation, a supported HDR
// state, the primary place. Empty when it reached all of it, or when the request names no
// display of the machine.
[[nodiscard]] std::string missedRequest(const testing::SimulatedDisplayMachine& machine,
                                        const SingleDisplayConfiguration& config);

// Keeps what the settings manager stores, so a test can see whether its record is still there.
class MemorySettingsPersistence : public SettingsPersistenceInterface {
 public:
  bool store(const std::vector<std::uint8_t>& data) override {
    bytes_ = data;
    return true;
  }
  [[nodiscard]] std::optional<std::vector<std::uint8_t>> load() const override { return bytes_; }
  bool clear() override {
    bytes_.clear();
    return true;
  }
  [[nodiscard]] bool holdsRecord() const { return !bytes_.empty(); }

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace velkor::property
