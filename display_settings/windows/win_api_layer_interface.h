#pragma once

// The one seam through which the display-settings library reaches Windows. Everything above it
// holds the layer through this interface, so tests can put a simulated machine in its place.

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "display_settings/types/display_types.h"
#include "display_settings/windows/display_stack_recovery.h"

namespace velkor {

/// Which paths a display configuration query returns.
enum class QueryType : std::int32_t {
  Active = 0,    ///< Only active paths (QDC_ONLY_ACTIVE_PATHS).
  All = 1,       ///< All paths, active or not (QDC_ALL_PATHS). Any value not named here acts as All.
  Database = 2,  ///< The active paths the display database keeps for the connected monitors (QDC_DATABASE_CURRENT).
};

/// Paths and modes of one display configuration query, in the order the platform returned them.
/// The paths are always in the virtual-mode-aware layout (each mode-index word split into two
/// 16-bit halves, 0xFFFF meaning no index), whatever layout the platform answered in; their mode
/// indices refer to positions in `modes` of the same result.
struct DisplayConfigQueryResult {
  std::vector<DISPLAYCONFIG_PATH_INFO> paths;
  std::vector<DISPLAYCONFIG_MODE_INFO> modes;
};

class WinApiLayerInterface {
 public:
  virtual ~WinApiLayerInterface() = default;

  /// "[code: NAME, message: system text]" for a Win32 error code.
  [[nodiscard]] virtual std::string getErrorString(int error_code) const = 0;

  /// Current paths and modes; empty when the query failed after its retries and fallback.
  [[nodiscard]] virtual std::optional<DisplayConfigQueryResult> queryDisplayConfig(QueryType type) const = 0;

  /// Braced lower-case name-based UUID of the path's monitor; empty when it has no device path.
  [[nodiscard]] virtual std::string getDeviceId(const DISPLAYCONFIG_PATH_INFO& path) const = 0;

  /// Raw EDID block of the path's monitor; empty when missing or unreadable.
  [[nodiscard]] virtual std::vector<std::byte> getEdid(const DISPLAYCONFIG_PATH_INFO& path) const = 0;

  /// Monitor device interface path (UTF-8); empty when unavailable.
  [[nodiscard]] virtual std::string getMonitorDevicePath(const DISPLAYCONFIG_PATH_INFO& path) const = 0;

  /// Friendly name taken from the EDID (UTF-8); empty when Windows did not take it from the EDID.
  [[nodiscard]] virtual std::string getFriendlyName(const DISPLAYCONFIG_PATH_INFO& path) const = 0;

  /// GDI display name of the path's source, such as \\.\DISPLAY1 (UTF-8).
  [[nodiscard]] virtual std::string getDisplayName(const DISPLAYCONFIG_PATH_INFO& path) const = 0;

  /// Applies or validates a configuration with its fallbacks; the Win32 code of the stage that
  /// decided, 0 on success. Paths are read in the virtual-mode-aware layout.
  [[nodiscard]] virtual LONG setDisplayConfig(const std::vector<DISPLAYCONFIG_PATH_INFO>& paths,
                                              const std::vector<DISPLAYCONFIG_MODE_INFO>& modes, UINT32 flags) = 0;

  /// HDR state of the path's target; empty when unsupported or unreadable.
  [[nodiscard]] virtual std::optional<HdrState> getHdrState(const DISPLAYCONFIG_PATH_INFO& path) const = 0;

  [[nodiscard]] virtual bool setHdrState(const DISPLAYCONFIG_PATH_INFO& path, HdrState state) = 0;

  /// Scale of a display as a fraction over 100 (150/100 for 150 %).
  [[nodiscard]] virtual std::optional<Rational> getDisplayScale(const std::string& display_name,
                                                                const DISPLAYCONFIG_SOURCE_MODE& source_mode) const = 0;

  [[nodiscard]] virtual std::optional<Resolution> getPreferredResolution(const DISPLAYCONFIG_PATH_INFO& path) const = 0;

  /// Modes the path's monitor accepts, cached per display name until the next applied change.
  [[nodiscard]] virtual std::vector<DisplayMode> getSupportedDisplayModes(
      const DISPLAYCONFIG_PATH_INFO& path) const = 0;

  /// Fixed sequence of display configuration resets for a display stack that refuses a topology.
  virtual void recoverDisplayStack() = 0;
};

}  // namespace velkor
