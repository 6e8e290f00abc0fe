#pragma once

// A simulated multi-display Windows machine. Its core answers the documented display
// configuration calls (GetDisplayConfigBufferSizes, QueryDisplayConfig, SetDisplayConfig) as
// Windows does, refusals included: the table of valid SetDisplayConfig flag combinations, the
// layout of each path's mode-index words (split when the call is virtual-mode aware and the path
// says DISPLAYCONFIG_PATH_SUPPORT_VIRTUAL_MODE, whole otherwise), the type and range of every
// mode index, target modes whose timing wins over the path's refresh rate, desktop-image modes,
// rotated displays and the clone and origin rules. Those calls are offered as a platform table
// (platform()), so the real Windows API layer runs over it.
//
// The machine is also a WinApiLayerInterface for the display device above: its queries and
// applies go through a real WinApiLayer over that table (validation stages, fallbacks,
// forced mode enumeration and display-stack recovery included), while the identity and property
// calls (device ids, names, EDID, HDR, modes, scale) are answered from the simulated monitors.
// Calls and faults scripted on that face stand for what the layer answers; the platform calls
// below it are recorded separately.

#include <windows.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "display_settings/types/display_types.h"
#include "display_settings/windows/platform_api.h"
#include "display_settings/windows/win_api_layer_interface.h"

namespace velkor::testing {

struct SimMonitor {
  std::string device_id;
  std::string device_path;
  std::string friendly_name;
  std::vector<std::byte> edid;
  // Timings the monitor accepts, in its own (unrotated) orientation, preferred first; empty:
  // the monitor takes any mode.
  std::vector<DisplayMode> supported_modes;
  std::optional<Resolution> preferred_resolution;
  bool hdr_supported{false};
  std::optional<Rational> scale{Rational{100, 100}};
  // Windows 10 drivers support virtual modes; an older one answers its paths in the classic
  // layout even to a virtual-mode-aware query, and has no desktop-image modes.
  bool virtual_modes{true};
  // A laptop's own panel (output technology internal): what SDC_TOPOLOGY_INTERNAL keeps on.
  bool internal{false};
  // Switching HDR moves the display to the highest refresh rate of its timing, as users of video
  // renderers report of some displays.
  bool hdr_switch_takes_highest_rate{false};
};

// Faults of one display, set by a test.
struct SimDisplayFaults {
  bool no_display_name{false};  // the source's GDI name reads back empty
  bool no_source_mode{false};   // the active path carries no source mode index
  bool hdr_set_fails{false};    // setHdrState reports failure and changes nothing
};

// What one display shows: its source, mode and desktop position while active. The mode is the
// desktop (source) size and the refresh rate; with a rotation of 90 or 270 degrees the monitor
// runs the timing with the sides swapped. A scaled desktop (a laptop panel at a size below its
// native one) runs on a larger timing of its own, in the monitor's orientation.
struct SimDisplayState {
  bool available{true};
  std::optional<std::uint32_t> source_id;
  DisplayMode mode{};
  Point position{};
  HdrState hdr{HdrState::Disabled};
  DISPLAYCONFIG_ROTATION rotation{DISPLAYCONFIG_ROTATION_IDENTITY};
  DISPLAYCONFIG_SCALING scaling{DISPLAYCONFIG_SCALING_IDENTITY};
  std::optional<Resolution> scaled_timing;
};

struct SetDisplayConfigCall {
  std::vector<DISPLAYCONFIG_PATH_INFO> paths;
  std::vector<DISPLAYCONFIG_MODE_INFO> modes;
  UINT32 flags;
  LONG result;
  // What every display showed right after a platform call (recorded for those only).
  std::vector<SimDisplayState> after{};
};

// The desktop size of a timing under a rotation: the sides swap at 90 and 270 degrees.
[[nodiscard]] Resolution rotatedSize(const Resolution& size, DISPLAYCONFIG_ROTATION rotation);

// The timing a display runs: its scaled timing, or its desktop turned into the monitor's
// orientation.
[[nodiscard]] Resolution timingOf(const SimDisplayState& state);

class SimulatedDisplayMachine : public WinApiLayerInterface {
 public:
  SimulatedDisplayMachine();
  ~SimulatedDisplayMachine() override;
  SimulatedDisplayMachine(const SimulatedDisplayMachine&) = delete;
  SimulatedDisplayMachine& operator=(const SimulatedDisplayMachine&) = delete;

  // --- building the machine -------------------------------------------------------------
  std::size_t addAdapter(LUID luid, std::uint32_t source_count);
  // Target ids are given in order (100, 101, ...); the display starts inactive. Once the machine
  // has a display database, a display added is one connected to a running machine: Windows
  // stores the configuration for the new set of monitors, as for plug().
  std::size_t addDisplay(std::size_t adapter, SimMonitor monitor);
  // Makes a display active on a source. Two displays on one source of one adapter are clones
  // and share the size and position of that source. The mode is in desktop terms: a display
  // rotated by 90 degrees that runs 1920x1080 shows a 1080x1920 desktop. A scaled timing, in the
  // monitor's orientation, makes the desktop a scaled one.
  void activate(std::size_t display, std::uint32_t source_id, DisplayMode mode, Point position,
                DISPLAYCONFIG_ROTATION rotation = DISPLAYCONFIG_ROTATION_IDENTITY,
                std::optional<Resolution> scaled_timing = std::nullopt);
  void deactivate(std::size_t display);
  // Windows answers a change of the connected monitors with the configuration its database
  // holds for the new set. For a set it has none of, it keeps the topology of the remaining
  // displays (extending every display when none is left active), lays it out as the database
  // remembers that topology, or else moves the desktops so that one sits at the origin, and
  // stores that for the set.
  void unplug(std::size_t display);
  // The display is connected again and inactive, and the configuration is stored for a set of
  // monitors the database has not seen. Windows would also bring back what its database holds
  // for a set it knows; the tests that plug a display back ask that of the restore code under
  // test instead, so the machine leaves it inactive.
  void plug(std::size_t display);
  void setHdr(std::size_t display, HdrState state);
  SimDisplayFaults& faults(std::size_t display);
  SimMonitor& monitor(std::size_t display);
  [[nodiscard]] const SimMonitor& monitor(std::size_t display) const;
  // Stores the present configuration in the display database, as Windows keeps it: the layout
  // of each topology (what every active display shows in it), and for each set of connected
  // monitors the configuration it last used.
  void saveToDatabase();
  // Forgets the layouts of every topology.
  void forgetTopologyDatabase();

  // --- the machine's state --------------------------------------------------------------
  [[nodiscard]] const SimDisplayState& display(std::size_t index) const;
  [[nodiscard]] std::size_t displayCount() const { return displays_.size(); }
  [[nodiscard]] std::set<std::size_t> activeDisplays() const;

  // --- scripted faults of the machine ---------------------------------------------------
  // The display drops off by itself (a TV whose EDID flaps): after `after_calls` display
  // configuration calls (at once for 0) it is gone, every SetDisplayConfig answers
  // ERROR_GEN_FAILURE meanwhile, and after `platform_calls` further calls it is back as it was.
  void flap(std::size_t display, std::size_t platform_calls, std::size_t after_calls = 0);
  // A flap is due or under way.
  [[nodiscard]] bool flapping() const { return flap_.has_value(); }
  // The caller pauses (a settle before a retry): a display gone for a few calls is back after a
  // pause of 100 ms or more, which outlasts any of them.
  void pause(std::chrono::milliseconds duration);
  // A system before Windows 10 does not know QDC_VIRTUAL_MODE_AWARE or SDC_VIRTUAL_MODE_AWARE.
  void setVirtualModeAwareSupported(bool value) { virtual_mode_aware_ = value; }
  // The next applied change holds for k queries of the layer face; then the driver puts the
  // previous configuration back.
  void revertNextApplyAfterReads(std::size_t k);
  // What a topology taken from the database answers when Windows remembers no layout for it:
  // the documented ERROR_BAD_CONFIGURATION (no workable modes for what the caller left
  // unspecified) unless set; some systems answer ERROR_GEN_FAILURE or ERROR_INVALID_PARAMETER.
  void setTopologyDatabaseMissCode(LONG code) { topology_miss_code_ = code; }
  // With SDC_ALLOW_CHANGES the driver takes the first rate of the requested size instead of
  // the closest one, as some drivers do.
  void setRelaxedApplyTakesFirstRate(bool value) { relaxed_takes_first_rate_ = value; }

  // --- scripted answers of the layer face -----------------------------------------------
  // The n-th queryDisplayConfig call from now (1 = the next one) answers nothing.
  void failQueryAfter(std::size_t n);
  // Every query of that type answers nothing until cleared.
  void failQueries(std::optional<QueryType> type) { failing_query_type_ = type; }
  // The n-th setDisplayConfig call from now returns the code without looking at the request.
  void failSetDisplayConfigAfter(std::size_t n, LONG code);
  // Every call whose flags equal these returns the code, `times` times.
  void failSetDisplayConfigWithFlags(UINT32 flags, LONG code, std::size_t times = 1);
  // The n-th call from now (1 = the next one) of this face that stands for one platform call of
  // the layer (a device id, monitor device path or display name, an HDR state read or change)
  // fails: an empty answer, or false.
  void failDeviceCallAfter(std::size_t n);
  // The n-th platform display configuration call from now (1 = the next one) answers the code.
  void failPlatformCallAfter(std::size_t n, LONG code);
  // Device and platform calls made so far, as the two counters above count them.
  [[nodiscard]] std::size_t deviceCallCount() const { return device_calls_; }
  [[nodiscard]] std::size_t platformCallCount() const { return platform_calls_; }

  // --- the platform calls ---------------------------------------------------------------
  // GetDisplayConfigBufferSizes, QueryDisplayConfig, SetDisplayConfig and the CDS_RESET of
  // ChangeDisplaySettingsExA over this machine; sleeps and the clock cost nothing. The table
  // refers to the machine, which must outlive it.
  [[nodiscard]] platform::PlatformApi platform();
  [[nodiscard]] LONG platformBufferSizes(UINT32 flags, UINT32* path_count, UINT32* mode_count) const;
  [[nodiscard]] LONG platformQuery(UINT32 flags, UINT32* path_count, DISPLAYCONFIG_PATH_INFO* paths, UINT32* mode_count,
                                   DISPLAYCONFIG_MODE_INFO* modes, DISPLAYCONFIG_TOPOLOGY_ID* topology = nullptr) const;
  // ChangeDisplaySettingsExA with no device and no mode and CDS_RESET: the modes, places and
  // rotations stored for the monitors connected now go back on the displays that are active.
  [[nodiscard]] LONG platformResetToStoredModes();
  [[nodiscard]] LONG platformSetDisplayConfig(UINT32 path_count, const DISPLAYCONFIG_PATH_INFO* paths,
                                              UINT32 mode_count, const DISPLAYCONFIG_MODE_INFO* modes, UINT32 flags);
  // The buffer sizes and the query of those flags, in the layout Windows answers them; empty
  // when either call refused them.
  [[nodiscard]] std::optional<DisplayConfigQueryResult> platformAnswer(UINT32 query_flags) const;
  // The same with QDC_DATABASE_CURRENT, and the topology Windows names for it.
  [[nodiscard]] std::optional<std::pair<DisplayConfigQueryResult, DISPLAYCONFIG_TOPOLOGY_ID>> platformDatabaseAnswer(
      UINT32 query_flags) const;
  [[nodiscard]] LONG platformApply(const DisplayConfigQueryResult& config, UINT32 flags);

  // --- what was asked -------------------------------------------------------------------
  [[nodiscard]] const std::vector<SetDisplayConfigCall>& setDisplayConfigCalls() const { return set_calls_; }
  [[nodiscard]] std::vector<UINT32> setDisplayConfigFlags() const;
  [[nodiscard]] const std::vector<SetDisplayConfigCall>& platformSetDisplayConfigCalls() const {
    return platform_set_calls_;
  }
  [[nodiscard]] std::vector<UINT32> platformSetDisplayConfigFlags() const;
  // Platform SetDisplayConfig calls with paths but without SDC_VIRTUAL_MODE_AWARE that Windows
  // accepted: the layer's classic retry got a request through that its virtual-mode-aware form
  // could not, the mark of a stale desktop-image index or a path that lost its flag.
  [[nodiscard]] std::size_t classicLayoutRescues() const;
  [[nodiscard]] std::size_t queryCount(QueryType type) const;
  [[nodiscard]] std::size_t supportedModesCalls() const { return supported_modes_calls_; }
  [[nodiscard]] std::size_t setHdrCalls() const { return set_hdr_calls_; }
  // Display-stack recoveries, asked for on the face or run by the layer after a failed apply.
  [[nodiscard]] std::size_t recoverCalls() const { return recover_calls_; }
  void clearRecords();

  // --- WinApiLayerInterface -------------------------------------------------------------
  [[nodiscard]] std::string getErrorString(int error_code) const override;
  [[nodiscard]] std::optional<DisplayConfigQueryResult> queryDisplayConfig(QueryType type) const override;
  [[nodiscard]] std::string getDeviceId(const DISPLAYCONFIG_PATH_INFO& path) const override;
  [[nodiscard]] std::vector<std::byte> getEdid(const DISPLAYCONFIG_PATH_INFO& path) const override;
  [[nodiscard]] std::string getMonitorDevicePath(const DISPLAYCONFIG_PATH_INFO& path) const override;
  [[nodiscard]] std::string getFriendlyName(const DISPLAYCONFIG_PATH_INFO& path) const override;
  [[nodiscard]] std::string getDisplayName(const DISPLAYCONFIG_PATH_INFO& path) const override;
  [[nodiscard]] LONG setDisplayConfig(const std::vector<DISPLAYCONFIG_PATH_INFO>& paths,
                                      const std::vector<DISPLAYCONFIG_MODE_INFO>& modes, UINT32 flags) override;
  [[nodiscard]] std::optional<HdrState> getHdrState(const DISPLAYCONFIG_PATH_INFO& path) const override;
  [[nodiscard]] bool setHdrState(const DISPLAYCONFIG_PATH_INFO& path, HdrState state) override;
  [[nodiscard]] std::optional<Rational> getDisplayScale(const std::string& display_name,
                                                        const DISPLAYCONFIG_SOURCE_MODE& source_mode) const override;
  [[nodiscard]] std::optional<Resolution> getPreferredResolution(const DISPLAYCONFIG_PATH_INFO& path) const override;
  [[nodiscard]] std::vector<DisplayMode> getSupportedDisplayModes(const DISPLAYCONFIG_PATH_INFO& path) const override;
  void recoverDisplayStack() override;

 private:
  class StageLayer;
  friend class StageLayer;

  struct Adapter {
    LUID luid;
    std::uint32_t source_count;
  };
  struct Display {
    std::size_t adapter;
    std::uint32_t target_id;
    SimMonitor monitor;
    SimDisplayFaults faults;
    SimDisplayState state;
    std::optional<DisplayMode> last_mode;
  };
  // One desktop area per group of displays; groups are sets of display indices.
  using TopologyKey = std::set<std::set<std::size_t>>;
  // What Windows keeps of a topology: each display's mode, position and rotation.
  struct RememberedDisplay {
    DisplayMode mode;
    Point position;
    DISPLAYCONFIG_ROTATION rotation;
    std::optional<Resolution> scaled_timing;
  };
  struct RememberedLayout {
    std::map<std::size_t, RememberedDisplay> displays;
  };
  using MachineState = std::vector<SimDisplayState>;
  // The connected displays, by index.
  using ConnectedSet = std::set<std::size_t>;
  struct Flap {
    std::size_t display;
    std::size_t calls_before;
    std::size_t calls_left;
    std::optional<SimDisplayState> before;  // set while the display is gone
  };
  void dropFlappingDisplay() const;
  // A path of a request, read in its own layout.
  struct RequestedPath;

  [[nodiscard]] std::optional<std::size_t> displayOfTarget(const DISPLAYCONFIG_PATH_INFO& path) const;
  [[nodiscard]] std::optional<std::size_t> displayOfTarget(const LUID& adapter, UINT32 target_id) const;
  [[nodiscard]] std::string sourceName(std::size_t adapter, std::uint32_t source_id) const;
  [[nodiscard]] TopologyKey topologyKeyOf(const MachineState& state) const;
  [[nodiscard]] ConnectedSet connectedSet() const;
  // The configuration last used with the monitors connected now; none for a set never seen.
  [[nodiscard]] const MachineState* configurationOfConnected() const;
  void extendEveryConnectedDisplay(MachineState& next) const;
  // The members alone on sources of their own (or, cloned, on source 0 of each adapter), every
  // other display off; the sources in the order they were given out.
  std::vector<std::pair<std::size_t, std::uint32_t>> giveSources(MachineState& next,
                                                                 const std::set<std::size_t>& members,
                                                                 bool cloned) const;
  // The members extended afresh: unrotated, left to right in their last modes.
  void extendAfresh(MachineState& next, const std::set<std::size_t>& members) const;
  // Gives the displays of the state's topology what the database remembers of that topology.
  [[nodiscard]] bool applyRememberedLayout(MachineState& next) const;
  void rememberNewConnectedSet();
  [[nodiscard]] MachineState currentState() const;
  void restoreState(const MachineState& state) const;

  [[nodiscard]] DisplayConfigQueryResult answer(const MachineState& state, bool active_only, bool virtual_aware) const;
  // Both platform calls of a query, as the platform answers them.
  [[nodiscard]] std::optional<DisplayConfigQueryResult> answerOf(UINT32 query_flags,
                                                                 DISPLAYCONFIG_TOPOLOGY_ID* topology) const;
  // What the database keeps for the monitors connected now, or the present state when it keeps
  // nothing for them.
  [[nodiscard]] MachineState databaseState() const;
  [[nodiscard]] DISPLAYCONFIG_TOPOLOGY_ID topologyIdOf(const MachineState& state) const;
  // SDC_TOPOLOGY_INTERNAL, _CLONE, _EXTEND and _EXTERNAL, any combination of them.
  [[nodiscard]] std::pair<LONG, MachineState> topologyFromFlags(UINT32 topology_bits) const;
  [[nodiscard]] std::optional<MachineState> topologyOfKind(UINT32 kind) const;
  [[nodiscard]] std::optional<MachineState> cloneEveryConnectedDisplay() const;
  // The displays an internal topology keeps: the internal panels, or on a machine without one
  // the display at the origin.
  [[nodiscard]] std::set<std::size_t> internalDisplays() const;
  // No gaps and no overlaps between the desktops of the sources (simulated_desktop_layout.h);
  // `before` is what the displays showed before the change, when the change came from one.
  void arrangeLayout(MachineState& state, const MachineState* before = nullptr) const;
  // Validates a request and computes the state it leads to, or the error Windows gives.
  [[nodiscard]] std::pair<LONG, MachineState> evaluate(const std::vector<DISPLAYCONFIG_PATH_INFO>& paths,
                                                       const std::vector<DISPLAYCONFIG_MODE_INFO>& modes,
                                                       UINT32 flags) const;
  [[nodiscard]] LONG readRequestedPath(const DISPLAYCONFIG_PATH_INFO& path, bool virtual_aware,
                                       const std::vector<DISPLAYCONFIG_MODE_INFO>& modes,
                                       RequestedPath& requested) const;
  [[nodiscard]] LONG settleModes(MachineState& state, bool allow_changes) const;
  [[nodiscard]] bool adjustToAWorkingTiming(std::size_t display, SimDisplayState& state) const;
  void layOutLeftToRight(MachineState& next, const std::vector<std::pair<std::size_t, std::uint32_t>>& sources,
                         std::int32_t from_x = 0) const;
  [[nodiscard]] DisplayMode lastModeOf(std::size_t display, DISPLAYCONFIG_ROTATION rotation) const;
  // A display whose path names no source mode, and the desktop size its other modes tell.
  struct UnnamedSource {
    std::size_t display;
    std::optional<Resolution> desktop;
  };
  void placeUnnamedSources(MachineState& next, const std::vector<UnnamedSource>& unnamed,
                           const std::vector<DISPLAYCONFIG_MODE_INFO>& modes,
                           const std::map<std::pair<std::size_t, std::uint32_t>, std::uint32_t>& mode_of_source) const;
  [[nodiscard]] static bool missingOrigin(const MachineState& state);
  void runPendingRevert() const;
  // Counts a platform call; the code it must answer when it is the one scripted to fail.
  [[nodiscard]] std::optional<LONG> countPlatformCall() const;
  [[nodiscard]] bool deviceCallFails() const;

  std::vector<Adapter> adapters_;
  // Mutable because the driver's scripted undo and a flapping display come back while a query
  // reads the machine.
  mutable std::vector<Display> displays_;
  std::map<ConnectedSet, MachineState> configurations_;
  std::map<TopologyKey, RememberedLayout> topology_layouts_;
  LONG topology_miss_code_{ERROR_BAD_CONFIGURATION};
  bool relaxed_takes_first_rate_{false};
  bool virtual_mode_aware_{true};
  mutable std::optional<Flap> flap_;

  mutable std::size_t query_calls_{0};
  mutable std::map<QueryType, std::size_t> query_counts_;
  mutable std::set<std::size_t> failing_query_calls_;
  std::optional<QueryType> failing_query_type_;
  std::size_t set_call_number_{0};
  std::map<std::size_t, LONG> failing_set_calls_;
  std::map<UINT32, std::pair<LONG, std::size_t>> failing_flags_;
  mutable std::size_t device_calls_{0};
  mutable std::set<std::size_t> failing_device_calls_;
  mutable std::size_t platform_calls_{0};
  mutable std::map<std::size_t, LONG> failing_platform_calls_;

  std::optional<std::size_t> revert_after_reads_;
  struct PendingRevert {
    MachineState before;
    std::size_t reads_left;
  };
  mutable std::optional<PendingRevert> pending_revert_;

  std::vector<SetDisplayConfigCall> set_calls_;
  std::vector<SetDisplayConfigCall> platform_set_calls_;
  mutable std::size_t supported_modes_calls_{0};
  std::size_t set_hdr_calls_{0};
  std::size_t recover_calls_{0};

  std::unique_ptr<StageLayer> layer_;
};

}  // namespace velkor::testing
