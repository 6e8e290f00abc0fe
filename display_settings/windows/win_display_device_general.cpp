/*
 * Checks access to the display configuration, lists the displays and looks up display names,
 * without changing any setting. Each lookup takes one snapshot from the layer, builds path
 * identities over it and then refers to paths by their index, so an index has meaning only within
 * that snapshot. Enumeration asks for all paths in order to include inactive displays, while the
 * name lookup asks for active ones only. A failed query gives an empty result; only the
 * constructor throws.
 */
#include <set>
#include <stdexcept>
#include <utility>

#include "display_settings/types/logger.h"
#include "display_settings/windows/display_modes_compare.h"
#include "display_settings/windows/path_utils.h"
#include "display_settings/windows/win_display_device.h"

namespace velkor {

namespace {

// Refresh rates of every path of a display that Windows could drive, without repeats of the
// same numerator and denominator.
std::vector<Rational> collectRefreshRates(const WinApiLayerInterface& api, const PathSourceData& data,
                                          const std::vector<DISPLAYCONFIG_PATH_INFO>& paths) {
  std::vector<Rational> rates;
  // Keys are the raw pairs and are not reduced, so 60/1 and 120/2 both stay in the list.
  std::set<std::pair<std::uint32_t, std::uint32_t>> seen;
  for (const auto& [source_id, path_index] : data.source_id_to_path_index) {
    const auto& path = paths[path_index];
    // A path is skipped only if it is both inactive and unavailable; an active one counts whatever
    // its target reports.
    if (!win_utils::isPathActive(path) && !win_utils::isTargetAvailable(path)) {
      continue;
    }
    for (const auto& mode : api.getSupportedDisplayModes(path)) {
      const auto& rate = mode.refresh_rate;
      // The denominator is tested first, so invalid rates never enter the set. Modes with 60/1,
      // 60/1, 60/0 and 50/1 add just 60/1 and 50/1.
      if (rate.denominator != 0 && seen.emplace(rate.numerator, rate.denominator).second) {
        rates.push_back(rate);
      }
    }
  }
  win_utils::sortRefreshRates(rates);
  return rates;
}

}  // namespace

WinDisplayDevice::WinDisplayDevice(std::shared_ptr<WinApiLayerInterface> w_api) : w_api_{std::move(w_api)} {
  // The member is tested, not the parameter, which is already null after the move.
  if (!w_api_) {
    throw std::logic_error{"Nullptr provided for WinApiLayerInterface in WinDisplayDevice!"};
  }
}

bool WinDisplayDevice::isApiAccessAvailable() const {
  // SDC_VALIDATE only tests the configuration and applies nothing. The arrays are empty because
  // the configuration comes from the Windows database.
  const auto result = w_api_->setDisplayConfig({}, {}, SDC_VALIDATE | SDC_USE_DATABASE_CURRENT);
  VELKOR_LOG(Debug, "WinDisplayDevice::isApiAccessAvailable result: " << w_api_->getErrorString(result));
  return result == ERROR_SUCCESS;
}

// An empty list can mean a failed query as well as no displays.
EnumeratedDeviceList WinDisplayDevice::enumAvailableDevices(DeviceInfoDetail detail) const {
  const auto display_data = w_api_->queryDisplayConfig(QueryType::All);
  if (!display_data) {
    return {};
  }
  const win_utils::PathIdentities identities{*w_api_, display_data->paths};
  const auto source_data = win_utils::collectPathSourceData(identities, display_data->paths);
  if (source_data.empty()) {
    return {};
  }
  const bool extended = detail == DeviceInfoDetail::Extended;

  EnumeratedDeviceList devices;
  for (const auto& [device_id, data] : source_data) {
    // A display can be reachable from several sources. The active one describes its current
    // settings; without one, the first entry stands in, which relies on the source map never being
    // empty.
    const auto chosen_source =
        data.active_source_id ? *data.active_source_id : data.source_id_to_path_index.begin()->first;
    const auto path_index = data.source_id_to_path_index.at(chosen_source);
    const auto& path = display_data->paths[path_index];

    EnumeratedDevice device;
    device.device_id = device_id;
    device.monitor_device_path = identities.devicePathOf(path_index);
    device.friendly_name = w_api_->getFriendlyName(path);

    // Stays null for an inactive display and for an active one whose source mode cannot be found.
    // In both cases the device is still listed, but without its info block.
    const DISPLAYCONFIG_SOURCE_MODE* source_mode = nullptr;
    const bool active = win_utils::isPathActive(path);
    if (active) {
      source_mode =
          win_utils::sourceModeAtIndex(win_utils::sourceIndexOfPath(path, display_data->modes), display_data->modes);
      // Only active displays get a name, so it stays empty for the rest. The scale lookup below
      // needs it, and runs only when a source mode was found for an active path.
      device.display_name = identities.displayNameOf(path_index);
    }
    device.edid = EdidData::parse(w_api_->getEdid(path));
    if (extended) {
      device.supported_refresh_rates = collectRefreshRates(*w_api_, data, display_data->paths);
    }

    if (!source_mode) {
      if (active) {
        VELKOR_LOG(Warning, "Device " << device_id << " is missing source mode!");
      }
    } else {
      EnumeratedDeviceInfo info;
      info.resolution = {source_mode->width, source_mode->height};
      if (extended) {
        // An unreadable scale becomes 0/1, which stays distinct from the fixed 1/1 of the basic
        // detail level.
        info.resolution_scale = w_api_->getDisplayScale(device.display_name, *source_mode).value_or(Rational{0, 1});
      } else {
        info.resolution_scale = Rational{1, 1};
      }
      const auto& rate = path.targetInfo.refreshRate;
      // A zero denominator is replaced by 0/1, so readers can divide without a check of their own.
      info.refresh_rate = rate.Denominator == 0 ? Rational{0, 1} : Rational{rate.Numerator, rate.Denominator};
      info.primary = win_utils::isOriginSourceMode(*source_mode);
      info.origin_point = {source_mode->position.x, source_mode->position.y};
      if (extended) {
        info.hdr_state = w_api_->getHdrState(path);
      }
      device.info = info;
    }
    devices.push_back(std::move(device));
  }
  return devices;
}

std::string WinDisplayDevice::getDisplayName(const std::string& device_id) const {
  if (device_id.empty()) {
    return {};
  }
  const auto display_data = w_api_->queryDisplayConfig(QueryType::Active);
  if (!display_data) {
    return {};
  }
  const win_utils::PathIdentities identities{*w_api_, display_data->paths};
  const auto index = identities.activePathOf(device_id);
  if (!index) {
    VELKOR_LOG(Debug, "Failed to find device for " << device_id << "!");
    return {};
  }
  auto display_name = identities.displayNameOf(*index);
  // An active display without a name is logged as an error, but the caller gets the same empty
  // string as for an unknown id.
  if (display_name.empty()) {
    VELKOR_LOG(Error, "Device " << device_id << " has no display name assigned.");
  }
  return display_name;
}

}  // namespace velkor
