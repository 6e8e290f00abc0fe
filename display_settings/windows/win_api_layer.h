/*
 * Declares the layer through which the display code reaches Windows. Queries are const and go
 * through a replaceable table of platform calls, while applying a configuration and recovering the
 * display stack are not const. An apply passes down through three private steps, from
 * validateAndApply to applyWithFallback to callSetDisplayConfig. The instance holds the call table
 * and a cache of supported modes behind a mutex.
 */
#pragma once

// The Windows implementation of the API layer. Built with no arguments it makes the real calls;
// the second constructor takes the table of platform calls that tests replace.

#include <windows.h>

#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "display_settings/windows/platform_api.h"
#include "display_settings/windows/win_api_layer_interface.h"

namespace velkor {

class WinApiLayer : public WinApiLayerInterface {
 public:
  WinApiLayer();
  // Takes over the whole table, including the clock used by the timers, so a test can replace time
  // as well as the display calls.
  explicit WinApiLayer(platform::PlatformApi platform);
  ~WinApiLayer() override = default;

  // An instance owns a mutex and a cache that belong together, so it is shared by pointer and not
  // copied.
  WinApiLayer(const WinApiLayer&) = delete;
  WinApiLayer& operator=(const WinApiLayer&) = delete;

  [[nodiscard]] std::string getErrorString(int error_code) const override;
  [[nodiscard]] std::optional<DisplayConfigQueryResult> queryDisplayConfig(QueryType type) const override;
  [[nodiscard]] std::string getDeviceId(const DISPLAYCONFIG_PATH_INFO& path) const override;
  [[nodiscard]] std::vector<std::byte> getEdid(const DISPLAYCONFIG_PATH_INFO& path) const override;
  [[nodiscard]] std::string getMonitorDevicePath(const DISPLAYCONFIG_PATH_INFO& path) const override;
  [[nodiscard]] std::string getFriendlyName(const DISPLAYCONFIG_PATH_INFO& path) const override;
  [[nodiscard]] std::string getDisplayName(const DISPLAYCONFIG_PATH_INFO& path) const override;
  // Returns a Windows error code, ERROR_SUCCESS when the request went through. With SDC_APPLY it
  // also empties the mode cache and may make several further attempts after a failure; without it
  // there is one pass and no recovery.
  [[nodiscard]] LONG setDisplayConfig(const std::vector<DISPLAYCONFIG_PATH_INFO>& paths,
                                      const std::vector<DISPLAYCONFIG_MODE_INFO>& modes, UINT32 flags) override;
  [[nodiscard]] std::optional<HdrState> getHdrState(const DISPLAYCONFIG_PATH_INFO& path) const override;
  [[nodiscard]] bool setHdrState(const DISPLAYCONFIG_PATH_INFO& path, HdrState state) override;
  [[nodiscard]] std::optional<Rational> getDisplayScale(const std::string& display_name,
                                                        const DISPLAYCONFIG_SOURCE_MODE& source_mode) const override;
  [[nodiscard]] std::optional<Resolution> getPreferredResolution(const DISPLAYCONFIG_PATH_INFO& path) const override;
  [[nodiscard]] std::vector<DisplayMode> getSupportedDisplayModes(const DISPLAYCONFIG_PATH_INFO& path) const override;
  // Reports its outcome through the log only. It does not repeat a failed request, so whoever
  // calls it has to apply again.
  void recoverDisplayStack() override;

  // Empties the supported-modes cache; every apply does, so lists live until the next change.
  void clearModeCache();

 private:
  struct EdidAndInstanceId {
    std::vector<std::uint8_t> edid;
    std::wstring instance_id;  // As the platform sized it: its last code unit is the NUL.
  };

  // Sends one request and, if virtual-mode awareness seems to be what was refused, sends it once
  // more without that flag. The stage text only labels the log lines.
  [[nodiscard]] LONG applyWithFallback(const std::vector<DISPLAYCONFIG_PATH_INFO>& paths,
                                       const std::vector<DISPLAYCONFIG_MODE_INFO>& modes, UINT32 flags,
                                       const std::string& stage) const;
  // Puts a validation in front of a request that applies, and returns the validation's code
  // without applying when it fails.
  [[nodiscard]] LONG validateAndApply(const std::vector<DISPLAYCONFIG_PATH_INFO>& paths,
                                      const std::vector<DISPLAYCONFIG_MODE_INFO>& modes, UINT32 flags,
                                      const std::string& stage) const;
  // The lowest step: converts the paths to the layout that the flags call for and makes exactly
  // one platform call, without logging or retrying.
  [[nodiscard]] LONG callSetDisplayConfig(const std::vector<DISPLAYCONFIG_PATH_INFO>& paths,
                                          const std::vector<DISPLAYCONFIG_MODE_INFO>& modes, UINT32 flags) const;

  [[nodiscard]] std::wstring getMonitorDevicePathW(const LUID& adapter, UINT32 target_id) const;
  [[nodiscard]] std::optional<EdidAndInstanceId> readEdidAndInstanceId(const std::wstring& device_path) const;
  [[nodiscard]] std::vector<std::uint8_t> readEdid(HDEVINFO set, SP_DEVINFO_DATA& device) const;
  void destroyDeviceInfoList(HDEVINFO set) const;

  [[nodiscard]] bool is_W11_24H2_OrAbove() const;

  [[nodiscard]] std::vector<DisplayMode> dxgiDisplayModes(const DISPLAYCONFIG_PATH_INFO& path,
                                                          const std::string& display_name) const;
  [[nodiscard]] std::vector<DisplayMode> gdiDisplayModes(const std::string& display_name) const;
  [[nodiscard]] bool findCachedModes(const std::string& display_name, std::vector<DisplayMode>& modes) const;
  void storeCachedModes(const std::string& display_name, const std::vector<DisplayMode>& modes) const;

  platform::PlatformApi platform_;
  // Keyed by display name and mutable, because the const lookups fill it through storeCachedModes.
  // Access it only with mode_cache_mutex_ held.
  mutable std::unordered_map<std::string, std::vector<DisplayMode>> mode_cache_;
  mutable std::mutex mode_cache_mutex_;
};

// "adapter=[High:Low] source=S target=T": the path in the timer lines of the layer.
[[nodiscard]] std::string formatPathKey(const DISPLAYCONFIG_PATH_INFO& path);

}  // namespace velkor
