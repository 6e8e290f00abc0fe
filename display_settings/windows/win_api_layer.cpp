/*
 * Holds the parts of the API layer that make no display call: construction, error text, the cache
 * of supported modes and the path text for timer lines. The cache functions each take the same
 * mutex, so none of them may call another while holding it.
 */
#include "display_settings/windows/win_api_layer.h"

#include <system_error>
#include <utility>

#include "display_settings/windows/api_call_timer.h"
#include "display_settings/windows/api_error_text.h"

namespace velkor {

WinApiLayer::WinApiLayer() : WinApiLayer(platform::realPlatformApi()) {}

WinApiLayer::WinApiLayer(platform::PlatformApi platform) : platform_(std::move(platform)) {
  mode_cache_.max_load_factor(1.0f);
}

std::string WinApiLayer::getErrorString(int error_code) const {
  const ApiCallTimer timer{"WinApiLayer::getErrorString", "error=" + std::to_string(error_code), platform_.now};
  return describeApiError(error_code, std::system_category().message(error_code));
}

void WinApiLayer::clearModeCache() {
  const std::lock_guard lock{mode_cache_mutex_};
  mode_cache_.clear();
}

bool WinApiLayer::findCachedModes(const std::string& display_name, std::vector<DisplayMode>& modes) const {
  const std::lock_guard lock{mode_cache_mutex_};
  const auto it = mode_cache_.find(display_name);
  if (it == mode_cache_.end()) {
    return false;
  }
  // The list is copied out under the lock, so the caller's copy stays valid when clearModeCache
  // empties the map.
  modes = it->second;
  return true;
}

void WinApiLayer::storeCachedModes(const std::string& display_name, const std::vector<DisplayMode>& modes) const {
  const std::lock_guard lock{mode_cache_mutex_};
  mode_cache_[display_name] = modes;
}

std::string formatPathKey(const DISPLAYCONFIG_PATH_INFO& path) {
  // The high part of the adapter id is printed signed and the low part unsigned, so the parts 0
  // and 5 with source 1 and target 2 read "adapter=[0:5] source=1 target=2".
  return "adapter=[" + std::to_string(static_cast<std::int32_t>(path.sourceInfo.adapterId.HighPart)) + ":" +
         std::to_string(static_cast<std::uint32_t>(path.sourceInfo.adapterId.LowPart)) + "]" +
         " source=" + std::to_string(path.sourceInfo.id) + " target=" + std::to_string(path.targetInfo.id);
}

}  // namespace velkor
