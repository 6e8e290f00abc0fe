/*
 * Builds random simulated monitors and layouts out of a fixed pool of timings, draws requests from
 * the same pool, and judges the state a machine ends in. The builders share one Dice, so the order
 * of draws is part of a case: an added, dropped or moved draw changes what a seed yields from
 * there on. A machine is built and saved first; the two functions that alter it afterwards need
 * its displays in place. The comparisons and the check of a request draw nothing and leave the
 * machine untouched.
 */
#include "random_cases.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <set>
#include <sstream>
#include <variant>

#include "display_settings/testing/simulated_machines.h"
#include "display_settings/windows/display_modes_compare.h"

namespace velkor::property {

using testing::SeenDisplay;
using testing::SimDisplayState;
using testing::SimulatedDisplayMachine;
using Prep = SingleDisplayConfiguration::DevicePreparation;

namespace {

// The timings a monitor may offer, in its own orientation.
const std::vector<DisplayMode> kModePool{
    {{1920, 1080}, {60, 1}}, {{1920, 1080}, {60000, 1001}}, {{1920, 1080}, {144, 1}},
    {{2560, 1440}, {60, 1}}, {{2560, 1440}, {165, 1}},      {{1280, 720}, {60, 1}},
    {{3840, 2160}, {60, 1}}, {{3840, 2160}, {30, 1}},       {{1280, 1024}, {75, 1}},
};
// 120 Hz is in no pool timing, so some requests ask for a rate that no generated monitor offers.
const std::vector<double> kRates{60.0, 59.94, 144.0, 165.0, 30.0, 75.0, 120.0};

// What a later clone needs to join a desktop already placed. The resolution is the one after
// rotation, the size on the desktop, not that of the monitor's own timing.
struct ActiveGroup {
  std::size_t adapter;
  std::uint32_t source;
  DisplayMode mode;
  Point position;
};

// A requested rate as the library stores it: a double x is round(x * 10000) / 10000.
Rational requestedRate(const DoubleOrRational& rate) {
  if (const auto* fraction = std::get_if<Rational>(&rate)) {
    return *fraction;
  }
  // 59.94 becomes 599400/10000. Rounding matters because the product may land just under the whole
  // number, where a plain cast would lose one.
  return {static_cast<std::uint32_t>(std::llround(std::get<double>(rate) * 10000)), 10000};
}

}  // namespace

// An unset or empty variable gives the fallback. Base 0 lets strtoull read the prefix: 0x means
// hex, and a leading 0 means octal, so 010 is 8. Text that is not a number gives 0, not the
// fallback.
std::uint64_t fromEnvironment(const char* name, std::uint64_t fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::strtoull(value, nullptr, 0) : fallback;
}

// max_displays must be at least 1, since the dice take a remainder by it. Display 0 ends up active
// whatever the draws: it can be neither left out nor made a clone while there is no group, and its
// adapter still has a source. Later code can count on one active display.
std::shared_ptr<SimulatedDisplayMachine> randomMachine(Dice& dice, std::size_t max_displays, std::ostream& story) {
  auto machine = std::make_shared<SimulatedDisplayMachine>();
  const std::size_t adapters = 1 + dice.below(2);
  // The next unused source id of each adapter; it reaches the adapter's count in sources when none
  // is left.
  std::vector<std::uint32_t> free_source(adapters, 0);
  std::vector<std::uint32_t> sources(adapters);
  for (std::size_t adapter = 0; adapter < adapters; ++adapter) {
    // Two to four sources, so an adapter with many displays can run out and leave some inactive.
    sources[adapter] = static_cast<std::uint32_t>(2 + dice.below(3));
    machine->addAdapter(LUID{static_cast<DWORD>(0x1000 * (adapter + 1)), 0}, sources[adapter]);
  }

  std::vector<ActiveGroup> groups;
  // The desktop reaching furthest right and the one reaching furthest down: a new desktop goes
  // beside the one or below the other, sharing an edge with it, so the layout has no gap and no
  // overlap, as GDI requires.
  Point right_of{0, 0};
  Point below{0, 0};
  // The far edges so far. After a first desktop of 1920x1080, right_of is (1920,0) and below is
  // (0,1080). A 2560x1440 one placed to the right moves them to (4480,0) and (1920,1440).
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  const std::size_t displays = 1 + dice.below(max_displays);
  for (std::size_t display = 0; display < displays; ++display) {
    auto monitor = testing::simMonitor(display);
    monitor.supported_modes.clear();
    for (const auto& mode : kModePool) {
      if (dice.chance(50)) {
        monitor.supported_modes.push_back(mode);
      }
    }
    // All nine draws can miss, and both front() and the later picks need at least one timing.
    if (monitor.supported_modes.empty()) {
      monitor.supported_modes.push_back(dice.pick(kModePool));
    }
    monitor.preferred_resolution = monitor.supported_modes.front().resolution;
    monitor.hdr_supported = dice.chance(50);
    monitor.virtual_modes = dice.chance(85);
    const std::size_t adapter = dice.below(adapters);
    // Copied now because the monitor is moved into the machine on the next line; from there on its
    // other properties are read back from the machine.
    const auto supported = monitor.supported_modes;
    machine->addDisplay(adapter, std::move(monitor));
    if (machine->monitor(display).hdr_supported && dice.chance(50)) {
      machine->setHdr(display, HdrState::Enabled);
    }
    story << "display " << display << " on adapter " << adapter
          << (machine->monitor(display).hdr_supported ? ", HDR" : "")
          << (machine->monitor(display).virtual_modes ? "" : ", old driver");

    // The test for an existing group comes first, so the first display takes no draw here and
    // cannot be inactive.
    if (!groups.empty() && dice.chance(20)) {
      story << ", inactive\n";
      continue;
    }
    // A clone shows its group's desktop: it needs a timing of that size at some rate.
    std::vector<std::size_t> joinable;
    for (std::size_t group = 0; group < groups.size(); ++group) {
      // The monitor's own timings are compared with the group's desktop size, as a clone is
      // activated without a rotation. A 1920x1080 timing turned by 90 degrees makes a 1080x1920
      // desktop, which no timing in the pool matches, so such a group gets no clones.
      const bool fits = std::any_of(supported.begin(), supported.end(), [&](const DisplayMode& mode) {
        return groups[group].adapter == adapter && mode.resolution == groups[group].mode.resolution;
      });
      if (fits) {
        joinable.push_back(group);
      }
    }
    if (!joinable.empty() && dice.chance(30)) {
      const auto& group = groups[dice.pick(joinable)];
      // Not empty, because joinable holds just the groups for which a timing of this size was
      // found. The clone may run at another rate than the group.
      std::vector<DisplayMode> of_size;
      std::copy_if(supported.begin(), supported.end(), std::back_inserter(of_size),
                   [&](const DisplayMode& candidate) { return candidate.resolution == group.mode.resolution; });
      const DisplayMode mode = dice.pick(of_size);
      machine->activate(display, group.source, mode, group.position);
      story << ", clone at (" << group.position.x << "," << group.position.y << ") " << mode.resolution.width << "x"
            << mode.resolution.height << "@" << mode.refresh_rate.numerator << "/" << mode.refresh_rate.denominator
            << "\n";
      // A clone reuses the group's source and position, so it takes no free source, adds no group
      // and leaves the edges alone. That is why it is tried before the check for a free source.
      continue;
    }
    if (free_source[adapter] >= sources[adapter]) {
      story << ", inactive (no free source)\n";
      continue;
    }
    DisplayMode mode = dice.pick(supported);
    // 85 in 100 stay upright; the rest split evenly between 90 and 270 degrees.
    const auto rotation = !dice.chance(15)  ? DISPLAYCONFIG_ROTATION_IDENTITY
                          : dice.chance(50) ? DISPLAYCONFIG_ROTATION_ROTATE90
                                            : DISPLAYCONFIG_ROTATION_ROTATE270;
    // From here on the mode has the desktop's size, which the layout arithmetic and the stored
    // group rely on.
    mode.resolution = testing::rotatedSize(mode.resolution, rotation);
    Point position{0, 0};
    if (!groups.empty()) {
      position = dice.chance(50) ? right_of : below;
    }
    const std::uint32_t source = free_source[adapter]++;
    machine->activate(display, source, mode, position, rotation);
    groups.push_back({adapter, source, mode, position});
    // Strictly greater, so a desktop that merely reaches as far as an earlier one does not move
    // the anchor.
    if (const auto reach = position.x + static_cast<std::int32_t>(mode.resolution.width); reach > right) {
      right = reach;
      right_of = {reach, position.y};
    }
    if (const auto reach = position.y + static_cast<std::int32_t>(mode.resolution.height); reach > bottom) {
      bottom = reach;
      below = {position.x, reach};
    }
    story << ", at (" << position.x << "," << position.y << ") " << mode.resolution.width << "x"
          << mode.resolution.height << "@" << mode.refresh_rate.numerator << "/" << mode.refresh_rate.denominator
          << " rotation " << static_cast<int>(rotation) << "\n";
  }
  machine->saveToDatabase();
  return machine;
}

void giveSomeHdrRateMovers(Dice& dice, SimulatedDisplayMachine& machine, std::ostream& story) {
  for (std::size_t display = 0; display < machine.displayCount(); ++display) {
    // The draw is made for HDR monitors alone, so a machine without any leaves the dice where they
    // were.
    if (machine.monitor(display).hdr_supported && dice.chance(30)) {
      machine.monitor(display).hdr_switch_takes_highest_rate = true;
      story << "display " << display << " takes its highest rate when HDR is switched\n";
    }
  }
}

// Works on the machine itself: it notes the present state, switches to the other topology, saves
// that, then puts the noted state back and saves again. Nothing may return between the first
// deactivation and the last save, or the machine would stay in the other topology.
void rememberAnotherTopologyInOtherModes(Dice& dice, SimulatedDisplayMachine& machine, std::ostream& story) {
  std::vector<SimDisplayState> shown;
  for (std::size_t display = 0; display < machine.displayCount(); ++display) {
    shown.push_back(machine.display(display));
  }
  // One display of each desktop: a clone's partners would have to share its mode.
  std::vector<std::size_t> candidates;
  std::set<std::pair<std::int32_t, std::int32_t>> desktops;
  for (std::size_t display = 0; display < shown.size(); ++display) {
    // Displays at the same position share a desktop, and insert reports true for the first of them
    // alone, so one display stands for each desktop.
    if (shown[display].source_id && desktops.insert({shown[display].position.x, shown[display].position.y}).second) {
      candidates.push_back(display);
    }
  }
  if (candidates.empty()) {
    return;
  }
  std::vector<std::size_t> kept;
  const auto count = 1 + dice.below(candidates.size());
  // Draws without replacement: each pick leaves the candidates, so no display is kept twice. The
  // count was fixed at 1 to all of them before the list began to shrink.
  for (std::size_t pick = 0; pick < count && !candidates.empty(); ++pick) {
    const auto at = dice.below(candidates.size());
    kept.push_back(candidates[at]);
    candidates.erase(candidates.begin() + static_cast<std::ptrdiff_t>(at));
  }
  // Lays the kept displays out from left to right by index instead of in the order drawn.
  std::sort(kept.begin(), kept.end());
  for (std::size_t display = 0; display < shown.size(); ++display) {
    machine.deactivate(display);
  }
  std::int32_t x = 0;
  story << "the database remembers";
  for (const auto display : kept) {
    const auto& supported = machine.monitor(display).supported_modes;
    std::vector<DisplayMode> others;
    for (const auto& mode : supported) {
      // The noted mode has the desktop's size, so each timing is turned the same way before the
      // two are compared.
      const DisplayMode desktop{testing::rotatedSize(mode.resolution, shown[display].rotation), mode.refresh_rate};
      // Size alone decides. For a display at 1920x1080@60, 1920x1080@144 is passed over and
      // 2560x1440@60 is taken.
      if (!(desktop.resolution == shown[display].mode.resolution)) {
        others.push_back(desktop);
      }
    }
    // A monitor with a single size has no other to offer and keeps its present mode.
    const auto mode = others.empty() ? shown[display].mode : dice.pick(others);
    machine.activate(display, *shown[display].source_id, mode, {x, 0}, shown[display].rotation);
    story << " display " << display << " at " << mode.resolution.width << "x" << mode.resolution.height << "@"
          << mode.refresh_rate.numerator << "/" << mode.refresh_rate.denominator;
    // Each desktop starts where the last one ended: widths of 1920 and 2560 put the third at x =
    // 4480.
    x += static_cast<std::int32_t>(mode.resolution.width);
  }
  story << " in a topology of its own\n";
  machine.saveToDatabase();
  for (std::size_t display = 0; display < shown.size(); ++display) {
    if (shown[display].source_id) {
      // Clones come back too, since the noted states cover all displays and partners carry the
      // same source and position.
      machine.activate(display, *shown[display].source_id, shown[display].mode, shown[display].position,
                       shown[display].rotation, shown[display].scaled_timing);
    } else {
      machine.deactivate(display);
    }
  }
  machine.saveToDatabase();
}

SingleDisplayConfiguration randomRequest(Dice& dice, std::size_t displays) {
  SingleDisplayConfiguration config;
  // With three displays the draw is 0 to 4: 0 to 2 name a display, 3 gives an id that is not
  // there, and 4 leaves device_id as constructed.
  const auto device = dice.below(displays + 2);
  if (device < displays) {
    config.device_id = testing::simDeviceId(device);
  } else if (device == displays) {
    config.device_id = "{not-there}";
  }
  config.device_prep = static_cast<Prep>(dice.below(4));
  if (dice.chance(50)) {
    config.resolution = dice.pick(kModePool).resolution;
  }
  // The second draw happens only if the first fails, so about 30 in 100 requests carry a double,
  // 21 a fraction and 49 no rate. The rate is drawn apart from the resolution, so the pair may be
  // one that no monitor offers.
  if (dice.chance(30)) {
    config.refresh_rate = DoubleOrRational{dice.pick(kRates)};
  } else if (dice.chance(30)) {
    config.refresh_rate = DoubleOrRational{dice.pick(kModePool).refresh_rate};
  }
  if (dice.chance(40)) {
    config.hdr_state = dice.chance(50) ? HdrState::Enabled : HdrState::Disabled;
  }
  return config;
}

bool sameAsSeen(const SeenDisplay& lhs, const SeenDisplay& rhs) {
  SeenDisplay a = lhs;
  if (a.mode != rhs.mode && !win_utils::fuzzyEqualModes(a.mode, rhs.mode)) {
    return false;
  }
  // The rate has passed by now, so the copy takes the other's exact fraction; the comparison below
  // then checks all the remaining fields strictly.
  a.mode.refresh_rate = rhs.mode.refresh_rate;
  return a == rhs;
}

bool sameAsSeen(const std::vector<SeenDisplay>& lhs, const std::vector<SeenDisplay>& rhs) {
  // With both ends given, lists of different length compare as unequal instead of being read past
  // the shorter one.
  return std::equal(lhs.begin(), lhs.end(), rhs.begin(), rhs.end(),
                    [](const SeenDisplay& a, const SeenDisplay& b) { return sameAsSeen(a, b); });
}

std::string describe(const std::vector<SeenDisplay>& seen) {
  std::ostringstream text;
  for (std::size_t index = 0; index < seen.size(); ++index) {
    // The leading :: reaches GoogleTest; a plain testing here would find velkor::testing.
    text << "  " << index << ": " << ::testing::PrintToString(seen[index]) << "\n";
  }
  return text.str();
}

std::string missedRequest(const SimulatedDisplayMachine& machine, const SingleDisplayConfiguration& config) {
  std::optional<std::size_t> named;
  for (std::size_t index = 0; index < machine.displayCount(); ++index) {
    if (machine.monitor(index).device_id == config.device_id) {
      named = index;
    }
  }
  if (!named) {
    return {};
  }
  const auto& state = machine.display(*named);
  const auto& monitor = machine.monitor(*named);
  std::ostringstream missed;
  // Nothing below has meaning for a display that shows no desktop, so this is the sole finding.
  if (!state.source_id) {
    return "the display is not active";
  }
  std::vector<DisplayMode> desktops;
  for (const auto& mode : monitor.supported_modes) {
    desktops.push_back({testing::rotatedSize(mode.resolution, state.rotation), mode.refresh_rate});
  }
  // Without a requested resolution, the rate is judged at the size the display has now.
  const auto size = config.resolution.value_or(state.mode.resolution);
  const bool size_supported =
      std::any_of(desktops.begin(), desktops.end(), [&](const DisplayMode& mode) { return mode.resolution == size; });
  // A size the monitor lacks is no miss, as it could not have been reached.
  if (config.resolution && size_supported && state.mode.resolution != size) {
    missed << "resolution " << size.width << "x" << size.height << " not reached; ";
  }
  if (config.refresh_rate) {
    const auto rate = requestedRate(*config.refresh_rate);
    const bool rate_supported = std::any_of(desktops.begin(), desktops.end(), [&](const DisplayMode& mode) {
      return mode.resolution == size && win_utils::fuzzyEqualRefreshRates(mode.refresh_rate, rate);
    });
    // If the size was missed, the rate is not reported as well, since it was looked up for the
    // requested size.
    if (rate_supported && state.mode.resolution == size &&
        !win_utils::fuzzyEqualRefreshRates(state.mode.refresh_rate, rate)) {
      missed << "refresh rate " << rate.numerator << "/" << rate.denominator << " not reached; ";
    }
  }
  if (config.hdr_state && monitor.hdr_supported && state.hdr != *config.hdr_state) {
    missed << "HDR state not reached; ";
  }
  // Windows puts the primary display's desktop at the origin, so the position tells.
  if (config.device_prep == Prep::EnsurePrimary && !(state.position == Point{0, 0})) {
    missed << "not primary; ";
  }
  return missed.str();
}

}  // namespace velkor::property
