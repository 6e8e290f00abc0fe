#include "display_helper/restore/apply_handler.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <variant>

#include <nlohmann/json.hpp>

#include "display_helper/restore/post_apply.h"
#include "display_helper/restore/restore_polling.h"
#include "display_helper/snapshots/device_exclusions.h"
#include "display_helper/snapshots/restore_record.h"
#include "display_helper/snapshots/snapshot.h"
#include "display_helper/snapshots/snapshot_capture.h"
#include "display_helper/state/service_state.h"
#include "display_settings/manager/settings_planning.h"
#include "display_settings/types/json.h"
#include "display_settings/types/json_nesting.h"
#include "logging/logging.h"

namespace display_helper {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Keeps the low 32 bits, as the host's own writer does for positions beyond the int32 range.
std::int32_t low_32_bits(const json& value) {
  // The caller must already have checked for an integer. Reading through the matching 64-bit type
  // keeps the bits intact: 4294967295 is held as unsigned and becomes -1, and a plain -1 is held
  // as signed and gives the same result.
  const auto bits = value.is_number_unsigned() ? static_cast<std::uint32_t>(value.get<std::uint64_t>())
                                               : static_cast<std::uint32_t>(value.get<std::int64_t>());
  return static_cast<std::int32_t>(bits);
}

// Ids are UUID texts: every id the host sends is compared as the device lists compare theirs.
std::vector<std::pair<std::string, velkor::Point>> read_monitor_positions(const json& object) {
  std::vector<std::pair<std::string, velkor::Point>> positions;
  for (const auto& [key, value] : object.items()) {
    if (!value.is_object() || !value.contains("x") || !value.contains("y")) {
      continue;
    }
    const auto& x = value.at("x");
    const auto& y = value.at("y");
    if (!x.is_number_integer() || !y.is_number_integer()) {
      continue;
    }
    positions.emplace_back(normalize_device_id(key), velkor::Point{low_32_bits(x), low_32_bits(y)});
  }
  // The object's keys come in byte order, in which "{B}" stands before "{a}"; the moves go in the
  // order of the ids themselves.
  std::stable_sort(positions.begin(), positions.end(),
                   [](const auto& left, const auto& right) { return left.first < right.first; });
  return positions;
}

std::optional<velkor::ActiveTopology> read_topology(const json& array) {
  velkor::ActiveTopology topology;
  for (const auto& group_value : array) {
    if (!group_value.is_array()) {
      continue;
    }
    std::vector<std::string> group;
    for (const auto& id : group_value) {
      if (id.is_string()) {
        group.push_back(normalize_device_id(id.get<std::string>()));
      }
    }
    if (!group.empty()) {
      topology.push_back(std::move(group));
    }
  }
  if (topology.empty()) {
    return std::nullopt;
  }
  return topology;
}

// Takes the keys in their fixed order; a key of a kind that is not accepted stays in the object.
void take_keys(json& object, ApplyExtensions& out) {
  // The key is erased after its value has been used, because found refers into the object. Erasing
  // it keeps the helper's own keys out of the configuration text that is parsed later.
  const auto take = [&object](const char* key, auto accepts, auto use) {
    if (object.empty()) {
      return;
    }
    const auto found = object.find(key);
    if (found == object.end() || !accepts(*found)) {
      return;
    }
    use(*found);
    object.erase(found);
  };

  if (!object.empty()) {
    // This key comes first and is the one read without a kind check, so a wrong kind here means
    // none of the keys below are taken.
    const auto found = object.find("wa_hdr_toggle");
    if (found != object.end()) {
      // get<bool> throws for any other kind, null included; that ends the extraction.
      out.hdr_toggle = found->get<bool>();
      object.erase(found);
    }
  }
  take(
      "tolvane_virtual_layout", [](const json& v) { return v.is_string(); },
      [&](const json& v) { out.virtual_layout = v.get<std::string>(); });
  take(
      "tolvane_monitor_positions", [](const json& v) { return v.is_object(); },
      [&](const json& v) { out.monitor_positions = read_monitor_positions(v); });
  // Any kind is accepted, so this key leaves the object whatever its value is; interpreting it is
  // left to parse_device_list.
  take(
      "tolvane_snapshot_exclude_devices", [](const json&) { return true; },
      [&](const json& v) { out.snapshot_exclusions = parse_device_list(v); });
  take(
      "tolvane_topology", [](const json& v) { return v.is_array(); },
      [&](const json& v) { out.requested_topology = read_topology(v); });
  take(
      "tolvane_always_restore_from_golden", [](const json& v) { return v.is_boolean(); },
      [&](const json& v) { out.always_restore_from_golden = v.get<bool>(); });
}

// Check valid before using the result. A non-finite double is returned as it is, and a zero
// denominator gives 0.0 instead of a division. The numerator is converted before dividing, so
// 60000/1001 gives about 59.94 and not 59.
double rate_of(const velkor::DoubleOrRational& rate, bool& valid) {
  if (const auto* value = std::get_if<double>(&rate)) {
    valid = std::isfinite(*value);
    return *value;
  }
  const auto& fraction = std::get<velkor::Rational>(rate);
  valid = fraction.denominator != 0;
  return valid ? static_cast<double>(fraction.numerator) / fraction.denominator : 0.0;
}

// Stop condition for waits that must run their full length.
bool never_stopped() { return false; }

// Before the first change of a stream: the layout the displays have now is kept, and the record
// that a restore is owed is on disk before anything changes, so a helper started after a crash
// knows. Later Applies of the same stream change nothing here. Gives the layout when this was the
// stream's first change.
std::optional<DisplaySnapshot> begin_stream_change(ServiceState& state) {
  if (state.restore.owed_by_stream()) {
    return std::nullopt;
  }
  auto before = capture_savable_snapshot(state).snapshot;
  state.restore.begin_stream_change(before ? std::optional<std::string>(snapshot_text(*before)) : std::nullopt);
  write_restore_record(state.restore_record_path, true);
  return before;
}

// The stream's first Apply changed nothing (a VerifyOnly, a mode the display already has, a change
// the settings manager undid): nothing is owed for it, and the record says so again.
void take_back_unchanged_stream(ServiceState& state, const std::optional<DisplaySnapshot>& before) {
  if (!before) {
    return;
  }
  const auto now = capture_savable_snapshot(state).snapshot;
  if (!now || *now != *before) {
    return;
  }
  state.restore.take_back_stream_change();
  if (!state.restore.owed()) {
    write_restore_record(state.restore_record_path, false);
  }
}

}  // namespace

// Never throws for bad JSON. config_text starts as the untouched payload and is replaced only once
// every step has succeeded, so for broken or non-object input the configuration parser sees the
// original text and reports the error itself.
ExtractedApply extract_apply_extensions(const std::string& payload) {
  ExtractedApply result;
  result.config_text = payload;
  try {
    json object = velkor::parseBoundedJson(payload, true);
    if (!object.is_object()) {
      return result;
    }
    take_keys(object, result.extensions);
    // Compact output with non-ASCII characters left unescaped. dump throws on invalid UTF-8, in
    // which case the handler below keeps the original payload.
    result.config_text = object.dump(-1, ' ', false);
  } catch (const std::exception&) {
    // What was taken before the failing key stays in effect; the reader gets the payload.
  }
  return result;
}

bool read_configuration(const std::string& config_text, velkor::SingleDisplayConfiguration& config,
                        std::string& error) {
  if (!velkor::fromJson(config_text, config, &error)) {
    return false;
  }
  // The library names displays by lower-case ids and compares them exactly.
  config.device_id = normalize_device_id(config.device_id);
  return true;
}

// Enabling HDR earns two later checks besides the common one at 750 ms; a configuration that
// disables HDR or leaves it unset gets the single check.
std::vector<std::chrono::milliseconds> follow_up_delays_for(const velkor::SingleDisplayConfiguration& config) {
  if (config.hdr_state && *config.hdr_state == velkor::HdrState::Enabled) {
    return {750ms, 2500ms, 5500ms};
  }
  return {750ms};
}

bool refresh_rate_matches(const velkor::DoubleOrRational& requested, const velkor::Rational& current) {
  bool requested_valid = false;
  const double r = rate_of(requested, requested_valid);
  if (!requested_valid || current.denominator == 0) {
    return false;
  }
  const double c = static_cast<double>(current.numerator) / current.denominator;
  // The tolerance is relative, one part in ten thousand, with a floor of 0.0001 for rates below 1.
  // A request for 59.94 matches 60000/1001 because they differ by about 0.00006 against an
  // allowance near 0.006, while a request for 60 differs by about 0.06 and does not.
  return std::fabs(r - c) <= 0.0001 * std::max({c, std::fabs(r), 1.0});
}

// Compares just the fields the configuration sets, so one that names a device and nothing else
// verifies once the stack is ready. A device missing from the query results or an exception counts
// as not verified, never as an error to the caller.
bool verify_configuration(ServiceState& state, const velkor::SingleDisplayConfiguration& config) {
  try {
    if (!state.display_stack_ready() || config.device_id.empty()) {
      return false;
    }
    const auto use = state.use_display_stack();
    const velkor::DeviceIdSet ids{config.device_id};
    if (config.resolution || config.refresh_rate) {
      const auto modes = state.display_control->getCurrentDisplayModes(ids);
      const auto entry = modes.find(config.device_id);
      if (entry == modes.end()) {
        return false;
      }
      if (config.resolution && (config.resolution->width != entry->second.resolution.width ||
                                config.resolution->height != entry->second.resolution.height)) {
        return false;
      }
      if (config.refresh_rate && !refresh_rate_matches(*config.refresh_rate, entry->second.refresh_rate)) {
        return false;
      }
    }
    if (config.hdr_state) {
      const auto states = state.display_control->getCurrentHdrStates(ids);
      const auto entry = states.find(config.device_id);
      // The HDR state can be absent even when the device is listed; that counts as a mismatch,
      // also when the request is for HDR off.
      if (entry == states.end() || !entry->second || *entry->second != *config.hdr_state) {
        return false;
      }
    }
    return true;
  } catch (...) {
    return false;
  }
}

// Works out which topology the configuration would lead to and asks whether it would be accepted,
// without changing any display. handle_apply calls it again after a stack recovery, so it reads
// the current topology and devices afresh each time.
bool soft_validate_configuration(ServiceState& state, const HelperPlatform& platform,
                                 const velkor::SingleDisplayConfiguration& config,
                                 const std::optional<velkor::ActiveTopology>& requested_topology) {
  try {
    if (!state.display_stack_ready()) {
      return false;
    }
    const auto use = state.use_display_stack();
    auto& device = *state.display_control;
    const auto current = device.getCurrentTopology();
    // A requested topology replaces the current one as the starting point, matching
    // apply_settings, which sets it before handing over to the settings manager.
    const auto& base = requested_topology ? *requested_topology : current;
    if (!device.isTopologyValid(base)) {
      return false;
    }
    velkor::EnumeratedDeviceList devices;
    try {
      devices = device.enumAvailableDevices(velkor::DeviceInfoDetail::Basic);
    } catch (...) {
      // A failed enumeration is not fatal by itself; planning goes on with an empty list, and
      // captureInitialState decides whether that is enough.
      devices.clear();
    }
    const auto initial = velkor::win_utils::captureInitialState(std::nullopt, base, devices);
    if (!initial) {
      return false;
    }
    const auto targets = velkor::win_utils::deriveTopologyAndTargets(config.device_prep, config, *initial);
    // If the plan ends in the topology it started from there is no new one to test, so the
    // platform callback is skipped. When they differ, a missing callback counts as a failed
    // validation.
    if (device.isSameTopology(base, targets.new_topology)) {
      return true;
    }
    return platform.validate_topology && platform.validate_topology(state, targets.new_topology);
  } catch (...) {
    return false;
  }
}

bool apply_settings(ServiceState& state, const HelperPlatform& platform,
                    const velkor::SingleDisplayConfiguration& config,
                    const std::optional<velkor::ActiveTopology>& requested_topology) {
  if (!state.display_stack_ready()) {
    return false;
  }
  // Starts as a failure value, so the function can report success only if applySettings ran and
  // returned Ok.
  auto result = velkor::ApplySettingsResult::ApiUnavailable;
  const auto use = state.use_display_stack(ServiceState::StackAccess::change);
  // The lambda works on locals by reference, so result is filled in before the log line below
  // reads it.
  platform_without_stack_recovery(platform, [&] {
    if (requested_topology) {
      // Neither a refused topology nor an exception stops the apply.
      try {
        if (state.display_control->isTopologyValid(*requested_topology)) {
          // Only a starting point: the settings manager decides the final topology itself.
          static_cast<void>(state.display_control->setTopology(*requested_topology));
        }
      } catch (...) {
      }
    }
    result = state.settings_manager->applySettings(config);
  });
  BOOST_LOG(logging::info_logger) << "ApplySettings result: " << static_cast<int>(result);
  return result == velkor::ApplySettingsResult::Ok;
}

bool handle_apply(ServiceState& state, const HelperPlatform& platform, const std::string& payload,
                  std::string& error_text) {
  // Each thread goes before the ones it can start: the post-apply task starts delayed re-applies,
  // and a re-apply after a lost host arms restore polling.
  join_post_apply(state);
  state.stop_delayed_reapply();
  join_restore_poll(state, platform, "an Apply");
  state.restore.clear_request();

  auto [extensions, config_text] = extract_apply_extensions(payload);
  if (extensions.always_restore_from_golden) {
    state.always_restore_from_golden = *extensions.always_restore_from_golden;
  }
  if (extensions.snapshot_exclusions) {
    set_snapshot_exclusions(state, *extensions.snapshot_exclusions);
  }

  velkor::SingleDisplayConfiguration config;
  std::string parse_error;
  if (!read_configuration(config_text, config, parse_error)) {
    BOOST_LOG(logging::error_logger) << "Failed to parse SingleDisplayConfiguration JSON: " << parse_error;
    error_text = "Invalid display configuration payload";
    return false;
  }

  if (!soft_validate_configuration(state, platform, config, extensions.requested_topology)) {
    BOOST_LOG(logging::warning_logger) << "Display helper: configuration failed SDC_VALIDATE soft-test; attempting "
                                          "display stack recovery and retrying once.";
    bool valid = false;
    try {
      if (state.display_stack_ready() && platform.recover_display_stack) {
        {
          const auto use = state.use_display_stack(ServiceState::StackAccess::change);
          platform.recover_display_stack(state);
        }
        state.clock->sleep_for(500ms);
        valid = soft_validate_configuration(state, platform, config, extensions.requested_topology);
      }
    } catch (...) {
      valid = false;
    }
    if (!valid) {
      BOOST_LOG(logging::error_logger) << "Display helper: configuration failed SDC_VALIDATE soft-test; not applying.";
      error_text = "Display configuration failed validation";
      return false;
    }
  }

  BOOST_LOG(logging::info_logger)
      << "Display configuration validated, creating scheduled task before applying settings";
  const bool task_created = platform_create_restore_task(platform);
  BOOST_LOG(logging::info_logger) << "Scheduled task creation result: " << (task_created ? "SUCCESS" : "FAILED");

  // From here the displays may leave the user's layout, whatever the outcome: a refused or
  // partial apply is owed a restore as much as one that holds, unless the layout is as it was.
  const auto first_change_from = begin_stream_change(state);
  if (!apply_settings(state, platform, config, extensions.requested_topology)) {
    // The settings manager undoes what it changed; where the displays still differ, a lost host
    // gets its restore. The configuration itself is never re-applied.
    take_back_unchanged_stream(state, first_change_from);
    error_text = "Helper failed to apply requested display configuration";
    return false;
  }
  // Only a configuration that was applied is recorded: the delayed re-applies and the disconnect
  // policy work from it.
  state.last_apply_ms = state.now_ms();
  state.set_last_applied_config(config);

  auto follow_up_delays = follow_up_delays_for(config);

  for (int attempt = 1; attempt <= 2; ++attempt) {
    if (verify_configuration(state, config)) {
      sleep_in_slices(state, 250ms, 50ms, never_stopped);
      if (verify_configuration(state, config)) {
        if (attempt == 2) {
          BOOST_LOG(logging::info_logger) << "Display helper: verification succeeded on attempt #2 after re-apply.";
        }
        BOOST_LOG(logging::debug_logger)
            << "Display helper: synchronous verification succeeded; scheduling follow-up check.";
        break;
      }
    }
    BOOST_LOG(logging::warning_logger) << "Display helper: verification attempt #" << attempt << " did not stick; "
                                       << (attempt == 1 ? "retrying synchronously." : "deferring to async retry.");
    try {
      static_cast<void>(apply_settings(state, platform, config, std::nullopt));
      platform_refresh_shell(state, platform);
    } catch (...) {
    }
    if (attempt == 2) {
      BOOST_LOG(logging::warning_logger)
          << "Display helper: synchronous verification failed; scheduling async fallback.";
    }
  }

  // Moves and the HDR toggle still change the displays after this.
  if (!extensions.hdr_toggle && extensions.monitor_positions.empty()) {
    take_back_unchanged_stream(state, first_change_from);
  }

  PostApplyRequest request;
  request.hdr_toggle = extensions.hdr_toggle;
  request.virtual_layout = std::move(extensions.virtual_layout);
  request.monitor_positions = std::move(extensions.monitor_positions);
  request.follow_up_delays = std::move(follow_up_delays);
  schedule_post_apply_tasks(state, platform, std::move(request));
  error_text.clear();
  return true;
}

// Does nothing when the platform has no callback. The own guard lives until the callback returns,
// so the refresh runs entirely within it.
void platform_refresh_shell(ServiceState& state, const HelperPlatform& platform) {
  if (platform.refresh_shell) {
    const ServiceState::OwnDisplayChange own(state);
    platform.refresh_shell();
  }
}

// Returns true if the whole duration passed without a stop. stopped is asked before every slice
// and once after the last, so a stop is noticed at most one slice late. For 120 ms in 50 ms slices
// the sleeps are 50, 50 and 20. The slice must be positive, or remaining would never shrink; a
// zero duration sleeps not at all but still asks once.
bool sleep_in_slices(ServiceState& state, std::chrono::milliseconds duration, std::chrono::milliseconds slice,
                     const std::function<bool()>& stopped) {
  auto remaining = duration;
  while (remaining > 0ms) {
    if (stopped()) {
      return false;
    }
    const auto step = std::min(remaining, slice);
    state.clock->sleep_for(step);
    remaining -= step;
  }
  return !stopped();
}

}  // namespace display_helper
