/*
 * Finds the displays that show the same desktop area, settles requested modes against what each
 * monitor offers, and writes modes into the active configuration. Each of the three public
 * functions queries the active configuration anew and finds the path of a device through a
 * PathIdentities built on that answer, so no state is carried from one call to the next.
 * resolveDisplayModes only decides, while applyDisplayModes edits the queried paths and modes in
 * memory and submits them in one call at its end.
 */
#include "display_settings/windows/display_modes.h"

#include <cmath>
#include <cstdint>
#include <set>

#include "display_settings/types/logger.h"
#include "display_settings/windows/path_utils.h"

namespace velkor::win_utils {

namespace {

// Cross-multiplies in 64 bits instead of dividing, so no rounding takes part: 60/1 equals 120/2
// because 1 * 120 == 2 * 60. A rate with a zero denominator equals nothing, not even itself.
bool exactSameRate(const Rational& lhs, const Rational& rhs) {
  return lhs.denominator != 0 && rhs.denominator != 0 &&
         static_cast<std::uint64_t>(lhs.denominator) * rhs.numerator ==
             static_cast<std::uint64_t>(rhs.denominator) * lhs.numerator;
}

// Hands back the supported entry and not the request, so the rate keeps the fraction of the
// monitor's list: a request for 120/2 may come back as 60/1.
std::optional<DisplayMode> exactSupportedMode(const DisplayMode& requested, const std::vector<DisplayMode>& supported) {
  for (const auto& mode : supported) {
    if (mode.resolution == requested.resolution && exactSameRate(requested.refresh_rate, mode.refresh_rate)) {
      return mode;
    }
  }
  return std::nullopt;
}

// The preferred resolution counts only if it has the shape of the request: 3840x2160 serves a
// request for 1280x720, since 3840 * 720 == 2160 * 1280, while 1920x1200 does not.
std::optional<DisplayMode> preferredMode(const DisplayMode& requested, const std::vector<DisplayMode>& supported,
                                         const std::optional<Resolution>& preferred) {
  if (!preferred || static_cast<std::uint64_t>(preferred->width) * requested.resolution.height !=
                        static_cast<std::uint64_t>(preferred->height) * requested.resolution.width) {
    return std::nullopt;
  }
  const double target_rate = refreshRateValue(requested.refresh_rate);
  std::optional<DisplayMode> best;
  double best_distance = 0.0;
  for (const auto& mode : supported) {
    if (mode.resolution != *preferred) {
      continue;
    }
    const double distance = std::fabs(refreshRateValue(mode.refresh_rate) - target_rate);
    if (!best || distance < best_distance) {
      best = mode;
      best_distance = distance;
    }
  }
  if (best) {
    return best;
  }
  // Without a listed mode of the preferred size, that size is paired with the requested rate, so
  // the result need not be in the supported list.
  return DisplayMode{*preferred, requested.refresh_rate};
}

// Logs nothing while the difference stays within the rate tolerance, so 60/1 resolved to
// 60000/1001 is not reported as an adjustment.
void logAdjustedMode(const std::string& device_id, const DisplayMode& requested, const DisplayMode& resolved) {
  if (!fuzzyEqualModes(resolved, requested)) {
    VELKOR_LOG(Info, "Resolved display mode for device " << device_id << " adjusted to: " << resolved.resolution.width
                                                         << "x" << resolved.resolution.height << " @ "
                                                         << resolved.refresh_rate.numerator << "/"
                                                         << resolved.refresh_rate.denominator);
  }
}

bool isSideways(DISPLAYCONFIG_ROTATION rotation) {
  return rotation == DISPLAYCONFIG_ROTATION_ROTATE90 || rotation == DISPLAYCONFIG_ROTATION_ROTATE270;
}

Resolution swapSides(const Resolution& size) { return {size.height, size.width}; }

// Tries an exact match, then the nearest mode of the same shape, then the preferred resolution,
// then the nearest mode of whatever shape. Shape goes before size: 1920x1080 against a list of
// 2560x1440 and 1920x1200 gives 2560x1440, although 1920x1200 is nearer in pixels.
DisplayMode resolveOne(const std::string& device_id, const DisplayMode& requested,
                       const std::vector<DisplayMode>& supported, const std::optional<Resolution>& preferred) {
  if (auto exact = exactSupportedMode(requested, supported)) {
    return *exact;
  }
  std::optional<DisplayMode> fallback = closestSupportedMode(requested, supported, true);
  if (!fallback) {
    fallback = preferredMode(requested, supported, preferred);
  }
  if (!fallback) {
    fallback = closestSupportedMode(requested, supported, false);
  }
  // The unrestricted search finds something in a non-empty list, so here the list is empty and the
  // preferred resolution is missing or of another shape.
  if (!fallback) {
    VELKOR_LOG(Warning, "No supported fallback modes for device " << device_id << ". Using requested mode.");
    return requested;
  }
  logAdjustedMode(device_id, requested, *fallback);
  return *fallback;
}

}  // namespace

// Compares the desktop position of each given device with that of every active path that has an
// identity. A device matches its own path too, which is how the given ids get into the result.
// With A and B at (0,0) and C at (1920,0), asking for A gives A and B.
DeviceIdSet collectDuplicatedDevices(const WinApiLayerInterface& api, const DeviceIdSet& device_ids) {
  const auto display_data = api.queryDisplayConfig(QueryType::Active);
  if (!display_data) {
    return {};
  }
  // Holds a reference to the queried paths, so display_data has to outlive it. Sharing one object
  // lets the nested loops reuse the answers of the layer.
  const PathIdentities identities{api, display_data->paths};
  DeviceIdSet duplicated;
  for (const auto& device_id : device_ids) {
    // A single bad id discards the partners found so far: the caller gets a complete set or an
    // empty one.
    if (device_id.empty()) {
      VELKOR_LOG(Error, "Device it is empty!");
      return {};
    }
    const auto* path = findActivePathOfDevice(identities, device_id, display_data->paths);
    if (!path) {
      VELKOR_LOG(Warning, "Failed to find device for " << device_id << "!");
      return {};
    }
    const auto* source_mode = sourceModeAtIndex(sourceIndexOfPath(*path, display_data->modes), display_data->modes);
    if (!source_mode) {
      VELKOR_LOG(Error, "Active device does not have a source mode: " << device_id << "!");
      return {};
    }
    for (std::size_t index = 0; index < display_data->paths.size(); ++index) {
      const auto& other_path = display_data->paths[index];
      const auto identity = identities.of(index, false);
      if (!identity || duplicated.count(identity->device_id) != 0) {
        continue;
      }
      const auto* other_mode =
          sourceModeAtIndex(sourceIndexOfPath(other_path, display_data->modes), display_data->modes);
      // Without a source mode the position is unknown, so the whole collection fails instead of
      // reporting a possible clone as separate.
      if (!other_mode) {
        VELKOR_LOG(Error, "Active device does not have a source mode: " << identity->device_id << "!");
        return {};
      }
      if (other_mode->position.x == source_mode->position.x && other_mode->position.y == source_mode->position.y) {
        duplicated.insert(identity->device_id);
      }
    }
  }
  return duplicated;
}

// Builds one mode per entry of device_ids; ids that appear only in the requested map are ignored.
// The first failure drops the whole result, so a caller does not see a partly filled map.
std::optional<ModeResolution> resolveDisplayModes(const WinApiLayerInterface& api,
                                                  const DeviceDisplayModeMap& requested, const DeviceIdSet& device_ids,
                                                  const DeviceDisplayModeMap& current) {
  const auto display_data = api.queryDisplayConfig(QueryType::Active);
  if (!display_data) {
    return std::nullopt;
  }
  const PathIdentities identities{api, display_data->paths};
  ModeResolution resolution;
  for (const auto& device_id : device_ids) {
    const auto wanted = requested.find(device_id);
    if (wanted == requested.end()) {
      VELKOR_LOG(Error, "Requested mode for device " << device_id << " is missing!");
      return std::nullopt;
    }
    const auto now = current.find(device_id);
    // The request itself is stored, not the current mode: a wish for 60/1 stays 60/1 on a display
    // running 60000/1001. The changed flag is left alone and the monitor's mode list is not read.
    if (now != current.end() && fuzzyEqualModes(now->second, wanted->second)) {
      resolution.modes[device_id] = wanted->second;
      continue;
    }
    const auto* path = findActivePathOfDevice(identities, device_id, display_data->paths);
    if (!path) {
      VELKOR_LOG(Error, "Failed to find device for " << device_id << " while resolving modes!");
      return std::nullopt;
    }
    auto supported = api.getSupportedDisplayModes(*path);
    auto preferred = api.getPreferredResolution(*path);
    // The monitor lists its timings in its own orientation; turned on its side, it shows a
    // desktop with the sides swapped, which is what the request and the current modes give.
    if (isSideways(path->targetInfo.rotation)) {
      // A monitor that lists 3840x2160 and is turned by 90 degrees becomes a candidate of
      // 2160x3840. Without the swap a request for 2160x3840 would find no exact match and fall
      // back to another size.
      for (auto& candidate : supported) {
        candidate.resolution = swapSides(candidate.resolution);
      }
      if (preferred) {
        preferred = swapSides(*preferred);
      }
    }
    const DisplayMode resolved = resolveOne(device_id, wanted->second, supported, preferred);
    // The resolved mode is compared with the current one and not with the request, as a fallback
    // may land on the mode the display already shows. A device absent from the current modes
    // counts as changed.
    if (now == current.end() || !fuzzyEqualModes(now->second, resolved)) {
      resolution.changed = true;
    }
    resolution.modes[device_id] = resolved;
  }
  return resolution;
}

// Nothing reaches Windows before the call at the end, so an early return on a missing device or
// source mode leaves the displays as they were.
bool applyDisplayModes(WinApiLayerInterface& api, const DeviceDisplayModeMap& modes, bool strict, bool temporary) {
  auto display_data = api.queryDisplayConfig(QueryType::Active);
  if (!display_data) {
    return false;
  }
  const PathIdentities identities{api, display_data->paths};
  std::set<std::uint32_t> resized_sources;
  bool changed = false;
  for (const auto& [device_id, mode] : modes) {
    auto* path = findActivePathOfDevice(identities, device_id, display_data->paths);
    if (!path) {
      VELKOR_LOG(Error, "Failed to find device for " << device_id << "!");
      return false;
    }
    const auto source_index = sourceIndexOfPath(*path, display_data->modes);
    auto* source_mode = sourceModeAtIndex(source_index, display_data->modes);
    if (!source_mode) {
      VELKOR_LOG(Error, "Active device does not have a source mode: " << device_id << "!");
      return false;
    }
    const Rational current_rate{path->targetInfo.refreshRate.Numerator, path->targetInfo.refreshRate.Denominator};
    const bool same_size = source_mode->width == mode.resolution.width && source_mode->height == mode.resolution.height;
    // Strict rewrites 60000/1001 when 60/1 is asked for; otherwise the two are within tolerance
    // and the running rate is kept.
    const bool same_rate =
        strict ? current_rate == mode.refresh_rate : fuzzyEqualRefreshRates(current_rate, mode.refresh_rate);
    if (same_size && same_rate) {
      continue;
    }
    source_mode->width = mode.resolution.width;
    source_mode->height = mode.resolution.height;
    if (!same_size) {
      // The index holds a value here, because sourceModeAtIndex gives null for an empty one and
      // that case has returned above.
      resized_sources.insert(*source_index);
    }
    if (!same_rate) {
      path->targetInfo.refreshRate.Numerator = mode.refresh_rate.numerator;
      path->targetInfo.refreshRate.Denominator = mode.refresh_rate.denominator;
    }
    // The old target and desktop image modes no longer fit the new mode: let Windows derive
    // them.
    setTargetModeIndex(*path, std::nullopt);
    setDesktopModeIndex(*path, std::nullopt);
    changed = true;
  }
  // A resized source resizes every clone on it, also a partner that the loop found already at
  // the new size: their old target and desktop image modes go as well, or Windows would be
  // handed a timing that no longer fits the desktop.
  for (auto& path : display_data->paths) {
    const auto source_index = sourceIndexOfPath(path, display_data->modes);
    if (isPathActive(path) && source_index && resized_sources.count(*source_index) != 0) {
      setTargetModeIndex(path, std::nullopt);
      setDesktopModeIndex(path, std::nullopt);
    }
  }

  // Matching modes count as success, and the mode set, which can make the screens flicker, is
  // skipped.
  if (!changed) {
    VELKOR_LOG(Debug, "No changes were made to display modes as they are equal.");
    return true;
  }

  // The index setters write 16-bit halves of the index words, and Windows reads the words that way
  // only when the call is virtual mode aware.
  UINT32 flags = SDC_USE_SUPPLIED_DISPLAY_CONFIG | SDC_APPLY | SDC_VIRTUAL_MODE_AWARE;
  if (!temporary) {
    flags |= SDC_SAVE_TO_DATABASE;
  }
  if (!strict) {
    flags |= SDC_ALLOW_CHANGES;
  }
  const auto result = api.setDisplayConfig(display_data->paths, display_data->modes, flags);
  if (result != ERROR_SUCCESS) {
    VELKOR_LOG(Error, api.getErrorString(result) << " failed to set display mode!");
    return false;
  }
  return true;
}

}  // namespace velkor::win_utils
