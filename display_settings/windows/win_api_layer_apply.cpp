/*
 * Applies display configurations and tries to get past failures in stages. A request is validated
 * and applied, and each of those steps may fall back to a call without virtual-mode awareness. If
 * that fails, the current configuration is applied with forced mode enumeration and the request is
 * repeated. A topology request that still fails may lead to recovery of the display stack and one
 * last attempt, unless the behaviour setting says to skip it.
 */
#include <cstdio>

#include "display_settings/types/logger.h"
#include "display_settings/windows/api_call_timer.h"
#include "display_settings/windows/api_path_layout.h"
#include "display_settings/windows/win_api_layer.h"

namespace velkor {

namespace {

// Re-applies a configuration just read from Windows, which is why the supplied-config flag is
// here: the paths and modes come from a query and not from the request.
constexpr UINT32 kForcedEnumerationApply =
    SDC_USE_SUPPLIED_DISPLAY_CONFIG | SDC_APPLY | SDC_FORCE_MODE_ENUMERATION | SDC_VIRTUAL_MODE_AWARE;
// Windows takes SDC_FORCE_MODE_ENUMERATION and SDC_NO_OPTIMIZATION only beside SDC_APPLY and
// refuses them in a validation (ERROR_INVALID_PARAMETER), so a validation leaves them out.
constexpr UINT32 kApplyOnlyFlags = SDC_APPLY | SDC_FORCE_MODE_ENUMERATION | SDC_NO_OPTIMIZATION;
constexpr UINT32 kDatabaseCurrentApply = SDC_APPLY | SDC_USE_DATABASE_CURRENT;
// Tried in this order until one succeeds: internal only, external only, extend, clone. The order
// decides which arrangement a recovery leaves behind.
constexpr UINT32 kTopologyJog[] = {SDC_TOPOLOGY_INTERNAL | SDC_APPLY, SDC_TOPOLOGY_EXTERNAL | SDC_APPLY,
                                   SDC_TOPOLOGY_EXTEND | SDC_APPLY, SDC_TOPOLOGY_CLONE | SDC_APPLY};

bool has(UINT32 flags, UINT32 flag) { return (flags & flag) != 0; }

UINT32 validationFlags(UINT32 apply_flags) {
  // For kForcedEnumerationApply this leaves SDC_USE_SUPPLIED_DISPLAY_CONFIG and
  // SDC_VIRTUAL_MODE_AWARE and adds SDC_VALIDATE, so the check covers the same configuration
  // without changing anything.
  return (apply_flags & ~static_cast<UINT32>(kApplyOnlyFlags | SDC_VALIDATE)) | SDC_VALIDATE;
}

std::string lowerHex(UINT32 value) {
  // A 32-bit value needs at most eight hex digits and the terminator, so 16 characters are enough.
  char text[16];
  std::snprintf(text, sizeof(text), "%x", static_cast<unsigned>(value));
  return text;
}

}  // namespace

LONG WinApiLayer::callSetDisplayConfig(const std::vector<DISPLAYCONFIG_PATH_INFO>& paths,
                                       const std::vector<DISPLAYCONFIG_MODE_INFO>& modes, UINT32 flags) const {
  // The platform reads the classic layout unless told otherwise; the paths above the layer are
  // always split, so a call without SDC_VIRTUAL_MODE_AWARE gets converted copies.
  std::vector<DISPLAYCONFIG_PATH_INFO> send_paths =
      has(flags, SDC_VIRTUAL_MODE_AWARE) ? paths : path_layout::splitToClassic(paths);
  // Copied because the platform call takes pointers to non-const data, while the caller's vectors
  // must stay as they are for later attempts.
  std::vector<DISPLAYCONFIG_MODE_INFO> send_modes = modes;
  // An empty vector is passed as a null pointer with a count of zero, since data() of an empty
  // vector need not be null.
  return platform_.setDisplayConfig(
      static_cast<UINT32>(send_paths.size()), send_paths.empty() ? nullptr : send_paths.data(),
      static_cast<UINT32>(send_modes.size()), send_modes.empty() ? nullptr : send_modes.data(), flags);
}

LONG WinApiLayer::applyWithFallback(const std::vector<DISPLAYCONFIG_PATH_INFO>& paths,
                                    const std::vector<DISPLAYCONFIG_MODE_INFO>& modes, UINT32 flags,
                                    const std::string& stage) const {
  LONG result = callSetDisplayConfig(paths, modes, flags);
  if (result == ERROR_SUCCESS) {
    return result;
  }
  // These two codes can mean that the virtual-mode flag or its path layout is not accepted. Other
  // codes would not change without the flag, so they are returned at once. Dropping the flag also
  // makes callSetDisplayConfig convert the paths.
  if ((result == ERROR_NOT_SUPPORTED || result == ERROR_INVALID_PARAMETER) && has(flags, SDC_VIRTUAL_MODE_AWARE)) {
    VELKOR_LOG(Warning, getErrorString(static_cast<int>(result))
                            << " while applying with SDC_VIRTUAL_MODE_AWARE during " << stage
                            << "; retrying without it.");
    result = callSetDisplayConfig(paths, modes, flags & ~static_cast<UINT32>(SDC_VIRTUAL_MODE_AWARE));
    if (result == ERROR_SUCCESS) {
      return result;
    }
  }
  VELKOR_LOG(Warning, getErrorString(static_cast<int>(result)) << " while executing " << stage << ".");
  return result;
}

LONG WinApiLayer::validateAndApply(const std::vector<DISPLAYCONFIG_PATH_INFO>& paths,
                                   const std::vector<DISPLAYCONFIG_MODE_INFO>& modes, UINT32 flags,
                                   const std::string& stage) const {
  if (has(flags, SDC_APPLY)) {
    // The validation may succeed only after dropping virtual-mode awareness, but the apply below
    // starts again from the full flags and falls back on its own. One pass can thus make up to
    // four platform calls.
    const LONG validation = applyWithFallback(paths, modes, validationFlags(flags), stage + " validation");
    if (validation != ERROR_SUCCESS) {
      return validation;
    }
  }
  return applyWithFallback(paths, modes, flags, stage);
}

LONG WinApiLayer::setDisplayConfig(const std::vector<DISPLAYCONFIG_PATH_INFO>& paths,
                                   const std::vector<DISPLAYCONFIG_MODE_INFO>& modes, UINT32 flags) {
  const ApiCallTimer timer{"WinApiLayer::setDisplayConfig",
                           "paths=" + std::to_string(paths.size()) + " modes=" + std::to_string(modes.size()) +
                               " flags=0x" + lowerHex(flags),
                           platform_.now};
  const bool applies = has(flags, SDC_APPLY);
  if (applies) {
    // Done before the attempt and whatever its outcome, because even a failed sequence may have
    // changed the configuration and with it the supported modes.
    clearModeCache();
  }
  // Either the request names a supplied topology, or it supplies paths without modes and so leaves
  // the modes to Windows. A request with both paths and modes does not count, unless it carries
  // SDC_TOPOLOGY_SUPPLIED.
  const bool topology_apply = has(flags, SDC_TOPOLOGY_SUPPLIED) ||
                              (has(flags, SDC_USE_SUPPLIED_DISPLAY_CONFIG) && !paths.empty() && modes.empty());
  // Read once before the first attempt, so the whole sequence keeps to one setting.
  const DisplayStackRecoveryBehavior behavior = getDisplayStackRecoveryBehavior();

  LONG result = validateAndApply(paths, modes, flags, "initial setDisplayConfig");
  // A request that only validates ends here even on failure, because the steps below change the
  // real configuration.
  if (!applies || result == ERROR_SUCCESS) {
    return result;
  }

  // A failed apply: make Windows enumerate the modes of the current configuration afresh, then
  // try the request once more.
  const auto force_enumeration = [&](const DisplayConfigQueryResult& current, const std::string& stage) {
    result = validateAndApply(current.paths, current.modes, kForcedEnumerationApply, stage);
    // The request is repeated only if the enumeration went through; otherwise nothing has changed
    // that could make it succeed.
    if (result == ERROR_SUCCESS) {
      result = validateAndApply(paths, modes, flags, "post-force-enumeration apply");
    }
  };
  // The active paths are a substitute for when the full query fails or comes back empty, so at
  // most one of the two enumerations runs. If neither query gives paths, the first result stands.
  if (const auto all = queryDisplayConfig(QueryType::All); all && !all->paths.empty()) {
    force_enumeration(*all, "forced mode enumeration");
  } else if (const auto active = queryDisplayConfig(QueryType::Active); active && !active->paths.empty()) {
    force_enumeration(*active, "forced mode enumeration (active-only)");
  }
  if (result == ERROR_SUCCESS) {
    return result;
  }

  if (behavior == DisplayStackRecoveryBehavior::Skip) {
    VELKOR_LOG(Debug, "SetDisplayConfig failure; skipping display stack recovery (behavior=skip).");
    return result;
  }
  // Recovery may switch the arrangement of the displays, so it is kept for requests that set the
  // arrangement themselves. A failed change of modes alone returns without it.
  if (topology_apply) {
    recoverDisplayStack();
    return validateAndApply(paths, modes, flags, "post-recovery setDisplayConfig");
  }
  VELKOR_LOG(Debug, "SetDisplayConfig failure; skipping display stack recovery (non-topology apply).");
  return result;
}

void WinApiLayer::recoverDisplayStack() {
  VELKOR_LOG(Info, "SetDisplayConfig detected failure; attempting display stack recovery.");

  // Calls the platform directly with no paths or modes, since these flags make Windows take the
  // configuration from its own database. The fallback and validation steps are bypassed.
  const auto direct_apply = [&](UINT32 flags, const char* step) {
    const LONG result = platform_.setDisplayConfig(0, nullptr, 0, nullptr, flags);
    if (result == ERROR_SUCCESS) {
      VELKOR_LOG(Info, step << " succeeded.");
    } else {
      VELKOR_LOG(Warning, getErrorString(static_cast<int>(result)) << " while executing " << step << ".");
    }
    return result == ERROR_SUCCESS;
  };

  // The result is ignored on purpose: the topology jog follows whether or not the database
  // configuration could be applied.
  static_cast<void>(direct_apply(kDatabaseCurrentApply, "SetDisplayConfig(SDC_USE_DATABASE_CURRENT)"));
  for (const UINT32 flags : kTopologyJog) {
    if (direct_apply(flags, "SetDisplayConfig(topology jog)")) {
      break;
    }
  }

  // Without a device or a mode this resets the displays to the settings stored in the registry. A
  // failure is only logged, and recovery goes on.
  const LONG reset = platform_.changeDisplaySettingsExA(nullptr, nullptr, nullptr, CDS_RESET, nullptr);
  if (reset == DISP_CHANGE_SUCCESSFUL) {
    VELKOR_LOG(Info, "ChangeDisplaySettingsExA with CDS_RESET succeeded.");
  } else {
    VELKOR_LOG(Warning, "ChangeDisplaySettingsExA with CDS_RESET failed: " << static_cast<std::int32_t>(reset));
  }

  // Queried afresh, because the steps above may have changed the arrangement and an earlier
  // snapshot could describe paths no longer in use.
  const auto all = queryDisplayConfig(QueryType::All);
  if (!all || all->paths.empty()) {
    return;
  }
  const std::string stage = "post-recovery forced mode enumeration";
  if (applyWithFallback(all->paths, all->modes, validationFlags(kForcedEnumerationApply), stage + " validation") ==
      ERROR_SUCCESS) {
    // The outcome does not reach the caller; setDisplayConfig repeats the original request after
    // recovery either way, and that result counts.
    static_cast<void>(applyWithFallback(all->paths, all->modes, kForcedEnumerationApply, stage));
  }
}

}  // namespace velkor
