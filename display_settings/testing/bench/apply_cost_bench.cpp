// What one Apply of the settings manager costs in calls into the display layer and in time,
// over simulated machines of one, two and four displays, beside the leanest equivalent (one
// query and one apply of the same end state), and what the identity calls of the real layer
// cost here. Device ids are the dear part on Windows (a SetupAPI search, a registry read and a
// hash each), so their number is given apart.
//
//   scripts/wine-run build/windows/display_settings/testing/velkor_apply_bench.exe [applies]

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "display_settings/manager/settings_manager.h"
#include "display_settings/testing/counting_api_layer.h"
#include "display_settings/testing/simulated_machines.h"
#include "display_settings/types/audio_context.h"
#include "display_settings/types/logger.h"
#include "display_settings/types/settings_persistence.h"
#include "display_settings/windows/win_api_layer.h"
#include "display_settings/windows/win_display_device.h"

namespace {

using velkor::testing::CountingApiLayer;
using Clock = std::chrono::steady_clock;
using Prep = velkor::SingleDisplayConfiguration::DevicePreparation;

// A floating-point count keeps fractions of a microsecond, which matter once a total is divided
// into averages.
double microseconds(Clock::duration duration) { return std::chrono::duration<double, std::micro>(duration).count(); }

struct Request {
  const char* name;
  velkor::SingleDisplayConfiguration config;
};

// The requests name the second display, or the only one of a one-display machine.
std::vector<Request> requests(std::size_t displays) {
  // Both requests start from the same values; the second is a copy with another preparation and
  // HDR added, so a change to the id, size or rate here reaches both.
  velkor::SingleDisplayConfiguration only;
  only.device_id = velkor::testing::simDeviceId(displays > 1 ? 1 : 0);
  only.device_prep = Prep::EnsureOnlyDisplay;
  only.resolution = velkor::Resolution{2560, 1440};
  only.refresh_rate = velkor::DoubleOrRational{60.0};

  velkor::SingleDisplayConfiguration primary = only;
  primary.device_prep = Prep::EnsurePrimary;
  primary.hdr_state = velkor::HdrState::Enabled;
  return {{"EnsureOnlyDisplay, 2560x1440 @ 60 Hz", only}, {"EnsurePrimary, 2560x1440 @ 60 Hz, HDR on", primary}};
}

// apply_us includes layer_us, as the layer's calls run inside the Apply; the difference is the
// time spent above the layer.
struct Measured {
  std::map<std::string, CountingApiLayer::Tally> tallies;
  std::size_t calls{0};
  double apply_us{0};
  double layer_us{0};
};

// One Apply per fresh machine; the counts are those of a single Apply, the times an average.
Measured measureApplies(const velkor::SingleDisplayConfiguration& config, std::size_t displays, int applies) {
  Measured measured;
  Clock::duration apply_time{};
  Clock::duration layer_time{};
  for (int run = 0; run < applies; ++run) {
    // An Apply changes the machine, so a second one on the same machine would start from the
    // requested state and measure something else.
    auto layer = std::make_shared<CountingApiLayer>(velkor::testing::makeExtendedMachine(displays));
    // The audio context and the persistence are the no-op kinds, which keeps sound handling and
    // storage out of the measured time.
    velkor::SettingsManager manager{
        std::make_shared<velkor::WinDisplayDevice>(layer), std::make_shared<velkor::NoopAudioContext>(),
        std::make_unique<velkor::PersistentState>(std::make_shared<velkor::NoopSettingsPersistence>(), false),
        velkor::WorkaroundSettings{}};
    // Clears whatever the construction of the device and the manager added, so the tallies belong
    // to applySettings alone.
    layer->reset();
    const auto start = Clock::now();
    const auto result = manager.applySettings(config);
    // The clock is read before the layer is asked for its total, so that reading is not part of
    // the Apply.
    apply_time += Clock::now() - start;
    layer_time += layer->totalTime();
    // Ends the whole benchmark, since the time of an Apply that stopped early would spoil the
    // average.
    if (result != velkor::ApplySettingsResult::Ok) {
      std::fprintf(stderr, "apply failed with %d\n", static_cast<int>(result));
      std::exit(1);
    }
    if (run == 0) {
      measured.tallies = layer->tallies();
      measured.calls = layer->totalCalls();
    }
  }
  measured.apply_us = microseconds(apply_time) / applies;
  measured.layer_us = microseconds(layer_time) / applies;
  return measured;
}

// The same end state as the EnsureOnlyDisplay request in one query and one apply.
double measureLeanest(int applies) {
  Clock::duration total{};
  for (int run = 0; run < applies; ++run) {
    // Built before the clock starts. The machine has two displays, so the result compares with the
    // two-display run of the EnsureOnlyDisplay request and not with the others.
    auto machine = velkor::testing::makeExtendedMachine(2);
    const auto start = Clock::now();
    auto config = *machine->queryDisplayConfig(velkor::QueryType::Active);
    // Passing only the second path switches the first display off.
    std::vector<DISPLAYCONFIG_PATH_INFO> paths{config.paths[1]};
    // The copied path still indexes config.modes, so the source mode is edited in place there, and
    // that same array must go along with the path below.
    auto& source = config.modes[paths[0].sourceInfo.sourceModeInfoIdx].sourceMode;
    source.width = 2560;
    source.height = 1440;
    // The display was placed beside the first one; as the only display left it has to sit at the
    // origin.
    source.position = {0, 0};
    // Drops the reference to the old target timing, so that one can be chosen for the new size;
    // SDC_ALLOW_CHANGES permits that choice. The value fills the whole field, which under
    // SDC_VIRTUAL_MODE_AWARE holds two 16-bit indices, so both become invalid.
    paths[0].targetInfo.modeInfoIdx = DISPLAYCONFIG_PATH_MODE_IDX_INVALID;
    const LONG result = machine->setDisplayConfig(
        paths, config.modes, SDC_USE_SUPPLIED_DISPLAY_CONFIG | SDC_APPLY | SDC_ALLOW_CHANGES | SDC_VIRTUAL_MODE_AWARE);
    total += Clock::now() - start;
    if (result != ERROR_SUCCESS) {
      std::fprintf(stderr, "leanest apply failed with %ld\n", static_cast<long>(result));
      std::exit(1);
    }
  }
  return microseconds(total) / applies;
}

// The identity calls of the real layer against the platform's own display, per call.
std::map<std::string, double> measureRealIdentityCalls(int calls) {
  velkor::WinApiLayer layer;
  const auto config = layer.queryDisplayConfig(velkor::QueryType::Active);
  // Without an active display there is nothing to ask about. The empty map makes main print the
  // call counts without costs, and an identity total of 0.
  if (!config || config.value().paths.empty()) {
    return {};
  }
  const auto& path = config->paths.front();
  // The names are keys: main looks up each tally by the same text, so a name that differs from the
  // counting layer's would drop out of the cost without notice. The lambdas hold references to
  // layer and path, which outlive them here.
  const std::map<std::string, std::function<void()>> operations{
      {"getDeviceId", [&] { static_cast<void>(layer.getDeviceId(path)); }},
      {"getMonitorDevicePath", [&] { static_cast<void>(layer.getMonitorDevicePath(path)); }},
      {"getDisplayName", [&] { static_cast<void>(layer.getDisplayName(path)); }},
      {"getEdid", [&] { static_cast<void>(layer.getEdid(path)); }},
      {"getFriendlyName", [&] { static_cast<void>(layer.getFriendlyName(path)); }},
  };
  std::map<std::string, double> per_call;
  for (const auto& [name, operation] : operations) {
    const auto start = Clock::now();
    for (int call = 0; call < calls; ++call) {
      operation();
    }
    // The average includes the small cost of the call through std::function.
    per_call[name] = microseconds(Clock::now() - start) / calls;
  }
  return per_call;
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number, and max turns that or a negative count into one
  // Apply.
  const int applies = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  velkor::Logger::get().setLogLevel(velkor::Logger::LogLevel::Fatal);

  // Runs first because the tables below price their calls with these figures.
  const auto real = measureRealIdentityCalls(50);
  std::printf("Real layer against this platform's display, per call:\n");
  for (const auto& [name, us] : real) {
    std::printf("  %-24s %10.1f us\n", name.c_str(), us);
  }

  for (const std::size_t displays : {std::size_t{1}, std::size_t{2}, std::size_t{4}}) {
    for (const auto& request : requests(displays)) {
      const auto measured = measureApplies(request.config, displays, applies);
      std::printf("\nApply on %zu simulated display%s: %s\n", displays, displays == 1 ? "" : "s", request.name);
      std::printf("  %-26s %6s %14s\n", "layer operation", "calls", "identity cost");
      // Sums the calls that have a measured cost; the others are listed without one. Ten
      // getDeviceId calls at 200 us each would add 2000 us, printed at the end as 2.0 ms.
      double identity_us = 0;
      for (const auto& [name, tally] : measured.tallies) {
        const auto cost = real.find(name);
        if (cost != real.end()) {
          identity_us += cost->second * static_cast<double>(tally.calls);
          std::printf("  %-26s %6zu %11.0f us\n", name.c_str(), tally.calls, cost->second * tally.calls);
        } else {
          std::printf("  %-26s %6zu\n", name.c_str(), tally.calls);
        }
      }
      // at() throws for a missing key, so an Apply that computed no device id is caught by count()
      // and shown as 0.
      const auto ids = measured.tallies.count("getDeviceId") != 0 ? measured.tallies.at("getDeviceId").calls : 0;
      std::printf("  %-26s %6zu\n", "all layer calls", measured.calls);
      std::printf("  %-26s %6zu\n", "device id computations", ids);
      std::printf("  time per Apply over the simulated machine: %.1f us (%.1f us in the layer), %d applies\n",
                  measured.apply_us, measured.layer_us, applies);
      // An estimate: counts from the simulated machine multiplied by the real layer's time per
      // call. It is not contained in the time per Apply printed above it.
      std::printf("  identity calls at the real layer's cost here: %.1f ms per Apply\n", identity_us / 1000.0);
    }
  }
  // Uses the same number of runs as the tables, so the averages rest on equally many samples.
  std::printf("\nLeanest equivalent (one query, one apply of the EnsureOnlyDisplay end state): %.1f us\n",
              measureLeanest(applies));
  return 0;
}
