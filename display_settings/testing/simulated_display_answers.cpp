// The machine's answers to the display configuration queries, and the platform table that
// hands its calls to a real API layer.

#include <algorithm>
#include <cstring>
#include <tuple>

#include "display_settings/testing/simulated_display_machine.h"
#include "display_settings/windows/win_api_headers.h"

namespace velkor::testing {

namespace {

// In the virtual-mode-aware layout the 32-bit index field is split into two 16-bit halves, so "no
// index" there is 0xFFFF, while the plain layout uses the full word.
constexpr std::uint32_t kNoIndex = 0xFFFF;
constexpr std::uint32_t kNoIndexWord = DISPLAYCONFIG_PATH_MODE_IDX_INVALID;
constexpr UINT32 kKnownQueryFlags =
    QDC_ALL_PATHS | QDC_ONLY_ACTIVE_PATHS | QDC_DATABASE_CURRENT | QDC_VIRTUAL_MODE_AWARE | QDC_INCLUDE_HMD;

// What a query's flags ask for: only active paths, all of them, or what the display database
// keeps, in which layout. Windows takes exactly one of QDC_ALL_PATHS, QDC_ONLY_ACTIVE_PATHS and
// QDC_DATABASE_CURRENT; QDC_INCLUDE_HMD goes with the active paths or the database, not with all
// paths.
struct QueryRequest {
  // When this is not ERROR_SUCCESS the other fields are all false and carry no meaning.
  LONG code;
  // Also true for a database query, which lists the stored active paths and no unused pairings.
  bool active_only;
  bool database;
  bool virtual_aware;
};

// Masking out the three kinds and comparing for equality rejects both none and several: flags of 0
// match no kind, and neither does QDC_ALL_PATHS together with QDC_ONLY_ACTIVE_PATHS. The
// virtual-mode-aware flag is refused when the machine is set up as one that does not know it.
QueryRequest readQueryFlags(UINT32 flags, bool virtual_mode_aware_known) {
  const UINT32 kind = flags & (QDC_ALL_PATHS | QDC_ONLY_ACTIVE_PATHS | QDC_DATABASE_CURRENT);
  const bool virtual_aware = (flags & QDC_VIRTUAL_MODE_AWARE) != 0;
  if ((flags & ~kKnownQueryFlags) != 0 ||
      (kind != QDC_ALL_PATHS && kind != QDC_ONLY_ACTIVE_PATHS && kind != QDC_DATABASE_CURRENT) ||
      (kind == QDC_ALL_PATHS && (flags & QDC_INCLUDE_HMD) != 0) || (virtual_aware && !virtual_mode_aware_known)) {
    return {ERROR_INVALID_PARAMETER, false, false, false};
  }
  return {ERROR_SUCCESS, kind != QDC_ALL_PATHS, kind == QDC_DATABASE_CURRENT, virtual_aware};
}

// The image covers the whole source with region and clip equal, so nothing is cropped or scaled.
// The entry is identified by the target's id, not the source's.
DISPLAYCONFIG_MODE_INFO desktopImageMode(UINT32 target_id, const LUID& adapter, const Resolution& source) {
  DISPLAYCONFIG_MODE_INFO mode{};
  mode.infoType = DISPLAYCONFIG_MODE_INFO_TYPE_DESKTOP_IMAGE;
  mode.id = target_id;
  mode.adapterId = adapter;
  DISPLAYCONFIG_DESKTOP_IMAGE_INFO image{};
  image.PathSourceSize = {static_cast<LONG>(source.width), static_cast<LONG>(source.height)};
  image.DesktopImageRegion = {0, 0, static_cast<LONG>(source.width), static_cast<LONG>(source.height)};
  image.DesktopImageClip = image.DesktopImageRegion;
  win_api::storeDesktopImageInfo(mode, image);
  return mode;
}

}  // namespace

// The lambdas hold this machine's address, so the machine must outlive the returned table and
// every layer built on it.
platform::PlatformApi SimulatedDisplayMachine::platform() {
  platform::PlatformApi api;
  api.getDisplayConfigBufferSizes = [this](UINT32 flags, UINT32* path_count, UINT32* mode_count) {
    return platformBufferSizes(flags, path_count, mode_count);
  };
  api.queryDisplayConfig = [this](UINT32 flags, UINT32* path_count, DISPLAYCONFIG_PATH_INFO* paths, UINT32* mode_count,
                                  DISPLAYCONFIG_MODE_INFO* modes, DISPLAYCONFIG_TOPOLOGY_ID* topology) {
    return platformQuery(flags, path_count, paths, mode_count, modes, topology);
  };
  api.setDisplayConfig = [this](UINT32 path_count, DISPLAYCONFIG_PATH_INFO* paths, UINT32 mode_count,
                                DISPLAYCONFIG_MODE_INFO* modes, UINT32 flags) {
    return platformSetDisplayConfig(path_count, paths, mode_count, modes, flags);
  };
  api.changeDisplaySettingsExA = [this](LPCSTR device, DEVMODEA* mode, HWND, DWORD flags, LPVOID) {
    // Just one form is accepted: no device, no mode and exactly CDS_RESET, which asks for the
    // stored modes on all displays. The window and the last argument are ignored.
    if (device != nullptr || mode != nullptr || flags != CDS_RESET) {
      return static_cast<LONG>(DISP_CHANGE_BADPARAM);
    }
    return platformResetToStoredModes();
  };
  // Time stands still on this machine: sleeps return at once and the clock gives the same point on
  // every call, so a caller that measures elapsed time gets zero.
  api.sleep = [](std::chrono::milliseconds) {};
  api.now = [] { return platform::SteadyClock::time_point{}; };
  return api;
}

LONG SimulatedDisplayMachine::platformBufferSizes(UINT32 flags, UINT32* path_count, UINT32* mode_count) const {
  // A scripted code comes before any check of the arguments and leaves the outputs untouched, so a
  // test can make even a correct call fail.
  if (const auto scripted = countPlatformCall()) {
    return *scripted;
  }
  const auto request = readQueryFlags(flags, virtual_mode_aware_);
  if (request.code != ERROR_SUCCESS || path_count == nullptr || mode_count == nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  // The full answer is built just to be counted. That way the sizes match what a query with the
  // same flags returns, as long as the machine's state does not change between the two calls.
  const auto result =
      answer(request.database ? databaseState() : currentState(), request.active_only, request.virtual_aware);
  *path_count = static_cast<UINT32>(result.paths.size());
  *mode_count = static_cast<UINT32>(result.modes.size());
  return ERROR_SUCCESS;
}

LONG SimulatedDisplayMachine::platformQuery(UINT32 flags, UINT32* path_count, DISPLAYCONFIG_PATH_INFO* paths,
                                            UINT32* mode_count, DISPLAYCONFIG_MODE_INFO* modes,
                                            DISPLAYCONFIG_TOPOLOGY_ID* topology) const {
  if (const auto scripted = countPlatformCall()) {
    return *scripted;
  }
  // A null array is accepted when its count is 0; a non-empty answer then ends in
  // ERROR_INSUFFICIENT_BUFFER below.
  const auto request = readQueryFlags(flags, virtual_mode_aware_);
  // The topology id is the database query's own, and only its.
  if (request.code != ERROR_SUCCESS || path_count == nullptr || mode_count == nullptr ||
      (*path_count != 0 && paths == nullptr) || (*mode_count != 0 && modes == nullptr) ||
      (topology != nullptr) != request.database) {
    return ERROR_INVALID_PARAMETER;
  }
  const auto state = request.database ? databaseState() : currentState();
  const auto result = answer(state, request.active_only, request.virtual_aware);
  // Both capacities are checked before anything is written, so a call that is too small changes
  // neither arrays nor counts.
  if (*path_count < result.paths.size() || *mode_count < result.modes.size()) {
    return ERROR_INSUFFICIENT_BUFFER;
  }
  // The counts come in as capacities and go out as the numbers of entries filled; entries beyond
  // those keep what the caller had in them.
  std::copy(result.paths.begin(), result.paths.end(), paths);
  std::copy(result.modes.begin(), result.modes.end(), modes);
  *path_count = static_cast<UINT32>(result.paths.size());
  *mode_count = static_cast<UINT32>(result.modes.size());
  if (topology != nullptr) {
    *topology = topologyIdOf(state);
  }
  return ERROR_SUCCESS;
}

// Goes through the same two calls a real caller makes, so scripted results apply here too, and a
// failure of either one gives an empty result.
std::optional<DisplayConfigQueryResult> SimulatedDisplayMachine::answerOf(UINT32 query_flags,
                                                                          DISPLAYCONFIG_TOPOLOGY_ID* topology) const {
  UINT32 path_count = 0;
  UINT32 mode_count = 0;
  if (platformBufferSizes(query_flags, &path_count, &mode_count) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  DisplayConfigQueryResult result;
  result.paths.resize(path_count);
  result.modes.resize(mode_count);
  if (platformQuery(query_flags, &path_count, result.paths.data(), &mode_count, result.modes.data(), topology) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  // The query reports how many entries it filled, and the vectors are cut to that, so no blank
  // entries trail behind.
  result.paths.resize(path_count);
  result.modes.resize(mode_count);
  return result;
}

std::optional<std::pair<DisplayConfigQueryResult, DISPLAYCONFIG_TOPOLOGY_ID>>
SimulatedDisplayMachine::platformDatabaseAnswer(UINT32 query_flags) const {
  // The flags must include QDC_DATABASE_CURRENT: platformQuery refuses a topology pointer with any
  // other kind of query, and the result is then empty.
  DISPLAYCONFIG_TOPOLOGY_ID topology{};
  auto result = answerOf(query_flags, &topology);
  if (!result) {
    return std::nullopt;
  }
  return std::make_pair(std::move(*result), topology);
}

std::optional<DisplayConfigQueryResult> SimulatedDisplayMachine::platformAnswer(UINT32 query_flags) const {
  // Without a topology pointer a database query is refused, so this serves the active-path and
  // all-path queries.
  return answerOf(query_flags, nullptr);
}

// An empty list is passed as null with a count of 0, because data() of an empty vector may or may
// not be null and the call should look the same each time.
LONG SimulatedDisplayMachine::platformApply(const DisplayConfigQueryResult& config, UINT32 flags) {
  return platformSetDisplayConfig(
      static_cast<UINT32>(config.paths.size()), config.paths.empty() ? nullptr : config.paths.data(),
      static_cast<UINT32>(config.modes.size()), config.modes.empty() ? nullptr : config.modes.data(), flags);
}

// Active paths first, ordered by adapter and source, each with its source mode (one per
// desktop area), its target mode and, in the virtual-mode-aware layout, its desktop image;
// then, for all paths, every other pairing of a source with a target of the same adapter.
DisplayConfigQueryResult SimulatedDisplayMachine::answer(const MachineState& states, bool active_only,
                                                         bool virtual_aware) const {
  // Holds indices into `displays_`, and `states` must have an entry for each display at the same
  // index. A display counts as active when it has a source and is available, which also makes
  // reading its source id in the sort below valid.
  std::vector<std::size_t> active;
  for (std::size_t index = 0; index < displays_.size(); ++index) {
    if (states[index].source_id && displays_[index].state.available) {
      active.push_back(index);
    }
  }
  // The index comes last in the key, so displays that share a source have a fixed order; std::sort
  // alone does not keep one for equals.
  std::sort(active.begin(), active.end(), [&](std::size_t lhs, std::size_t rhs) {
    return std::make_tuple(displays_[lhs].adapter, *states[lhs].source_id, lhs) <
           std::make_tuple(displays_[rhs].adapter, *states[rhs].source_id, rhs);
  });

  DisplayConfigQueryResult result;
  // Both maps are keyed by adapter and source, because source ids repeat between adapters.
  // Displays cloned on one source share a single source mode and a single clone group.
  std::map<std::pair<std::size_t, std::uint32_t>, std::uint32_t> source_mode_of;
  std::map<std::pair<std::size_t, std::uint32_t>, std::uint32_t> clone_group_of;
  for (const auto index : active) {
    const auto& target = displays_[index];
    const auto& adapter = adapters_[target.adapter];
    const auto& state = states[index];
    // Decided per display: one answer can hold paths in both layouts, and a reader has to look at
    // each path's flag before it reads the index fields.
    const bool split = virtual_aware && target.monitor.virtual_modes;
    const auto source_key = std::make_pair(target.adapter, *state.source_id);
    if (source_mode_of.count(source_key) == 0) {
      DISPLAYCONFIG_MODE_INFO source{};
      source.infoType = DISPLAYCONFIG_MODE_INFO_TYPE_SOURCE;
      source.id = *state.source_id;
      source.adapterId = adapter.luid;
      source.sourceMode.width = state.mode.resolution.width;
      source.sourceMode.height = state.mode.resolution.height;
      source.sourceMode.pixelFormat = DISPLAYCONFIG_PIXELFORMAT_32BPP;
      source.sourceMode.position = {state.position.x, state.position.y};
      // The size before the push is the index the new entry gets. In the same way clone groups are
      // numbered 0, 1, 2 in order of first appearance.
      source_mode_of[source_key] = static_cast<std::uint32_t>(result.modes.size());
      clone_group_of[source_key] = static_cast<std::uint32_t>(clone_group_of.size());
      result.modes.push_back(source);
    }

    DISPLAYCONFIG_MODE_INFO target_mode{};
    target_mode.infoType = DISPLAYCONFIG_MODE_INFO_TYPE_TARGET;
    target_mode.id = target.target_id;
    target_mode.adapterId = adapter.luid;
    const Resolution timing = timingOf(state);
    auto& signal = target_mode.targetMode.targetVideoSignalInfo;
    signal.activeSize = {timing.width, timing.height};
    // With no blanking the line rate is simply the refresh rate times the height: 1920x1080 at
    // 60/1 gives 64800/1 for the lines and 124416000 pixels a second.
    signal.totalSize = signal.activeSize;
    signal.vSyncFreq = {state.mode.refresh_rate.numerator, state.mode.refresh_rate.denominator};
    signal.hSyncFreq = {state.mode.refresh_rate.numerator * timing.height, state.mode.refresh_rate.denominator};
    // The product needs 64 bits: 3840x2160 at 59940/1000 is about 497 billion before the division.
    // A denominator of 0 is treated as 1 to avoid dividing by zero.
    signal.pixelRate = static_cast<UINT64>(timing.width) * timing.height * state.mode.refresh_rate.numerator /
                       std::max<std::uint32_t>(state.mode.refresh_rate.denominator, 1);
    signal.scanLineOrdering = DISPLAYCONFIG_SCANLINE_ORDERING_PROGRESSIVE;
    const auto target_mode_index = static_cast<std::uint32_t>(result.modes.size());
    result.modes.push_back(target_mode);

    DISPLAYCONFIG_PATH_INFO path{};
    path.sourceInfo.adapterId = adapter.luid;
    path.sourceInfo.id = *state.source_id;
    path.sourceInfo.statusFlags = DISPLAYCONFIG_SOURCE_IN_USE;
    path.targetInfo.adapterId = adapter.luid;
    path.targetInfo.id = target.target_id;
    path.targetInfo.outputTechnology =
        target.monitor.internal ? DISPLAYCONFIG_OUTPUT_TECHNOLOGY_INTERNAL : DISPLAYCONFIG_OUTPUT_TECHNOLOGY_HDMI;
    path.targetInfo.rotation = state.rotation;
    path.targetInfo.scaling = state.scaling;
    path.targetInfo.refreshRate = {state.mode.refresh_rate.numerator, state.mode.refresh_rate.denominator};
    path.targetInfo.scanLineOrdering = DISPLAYCONFIG_SCANLINE_ORDERING_PROGRESSIVE;
    path.targetInfo.targetAvailable = TRUE;
    path.targetInfo.statusFlags = DISPLAYCONFIG_TARGET_IN_USE;
    path.flags = DISPLAYCONFIG_PATH_ACTIVE;
    // With the fault switched on, the source mode is still in the list but the path does not point
    // to it, which lets a test see how its caller handles a path without one.
    const std::uint32_t source_mode_index = target.faults.no_source_mode ? kNoIndexWord : source_mode_of[source_key];
    if (split) {
      path.flags |= DISPLAYCONFIG_PATH_SUPPORT_VIRTUAL_MODE;
      path.sourceInfo.cloneGroupId = clone_group_of[source_key];
      // The mask turns the full-word "no index" into the 16-bit 0xFFFF and leaves real indices
      // below that unchanged.
      path.sourceInfo.sourceModeInfoIdx = source_mode_index & kNoIndex;
      // Taken before the image is pushed, so it points at the entry added two lines below. For a
      // first display the source, target and image modes are 0, 1 and 2; a clone of it reuses 0
      // and adds 3 and 4.
      path.targetInfo.desktopModeInfoIdx = static_cast<std::uint32_t>(result.modes.size());
      path.targetInfo.targetModeInfoIdx = target_mode_index;
      result.modes.push_back(desktopImageMode(target.target_id, adapter.luid, state.mode.resolution));
    } else {
      path.sourceInfo.modeInfoIdx = source_mode_index;
      path.targetInfo.modeInfoIdx = target_mode_index;
    }
    result.paths.push_back(path);
  }

  // These paths add no modes, so asking for all paths raises the path count but not the mode
  // count. With two available displays on an adapter of four sources and one of them active, there
  // is 1 active path plus 3 and 4 unused pairings, 8 in all.
  if (!active_only) {
    for (std::size_t index = 0; index < displays_.size(); ++index) {
      const auto& target = displays_[index];
      const auto& adapter = adapters_[target.adapter];
      for (std::uint32_t source_id = 0; source_id < adapter.source_count; ++source_id) {
        // An empty source id equals no number, so a display that is off is paired with every
        // source of its adapter.
        if (states[index].source_id == source_id) {
          continue;
        }
        DISPLAYCONFIG_PATH_INFO path{};
        path.sourceInfo.adapterId = adapter.luid;
        path.sourceInfo.id = source_id;
        // Written as a whole word, this also reads as 0xFFFF in both halves of the split layout,
        // so it is right whichever way the flag below tells the reader to look at it.
        path.sourceInfo.modeInfoIdx = kNoIndexWord;
        path.targetInfo.adapterId = adapter.luid;
        path.targetInfo.id = target.target_id;
        path.targetInfo.modeInfoIdx = kNoIndexWord;
        path.targetInfo.outputTechnology =
            target.monitor.internal ? DISPLAYCONFIG_OUTPUT_TECHNOLOGY_INTERNAL : DISPLAYCONFIG_OUTPUT_TECHNOLOGY_HDMI;
        path.targetInfo.rotation = DISPLAYCONFIG_ROTATION_IDENTITY;
        path.targetInfo.scaling = DISPLAYCONFIG_SCALING_IDENTITY;
        path.targetInfo.scanLineOrdering = DISPLAYCONFIG_SCANLINE_ORDERING_UNSPECIFIED;
        // Disconnected displays are listed as well, and this field is what tells them from ones
        // that could be switched on.
        path.targetInfo.targetAvailable = target.state.available ? TRUE : FALSE;
        if (virtual_aware && target.monitor.virtual_modes) {
          // The path supports the split layout but lacks DISPLAYCONFIG_PATH_ACTIVE, which is how
          // callers tell it from the active paths listed first.
          path.flags = DISPLAYCONFIG_PATH_SUPPORT_VIRTUAL_MODE;
        }
        result.paths.push_back(path);
      }
    }
  }
  return result;
}

}  // namespace velkor::testing
