/*
 * Fills the platform table with the Windows calls for the topology check, stack recovery, the
 * recovery switch and the shell refresh. The check builds display paths from what the API layer
 * reports and submits them in validate-only form, so the screen stays as it is. Every outcome
 * other than ERROR_SUCCESS answers false, exceptions included.
 */
#include "display_helper/restore/apply_handler_win.h"

#include <windows.h>

#include <cstdint>

#include "display_helper/restore/shell_refresh.h"
#include "display_helper/state/service_state.h"
#include "display_settings/windows/display_stack_recovery.h"
#include "display_settings/windows/path_utils.h"
#include "display_settings/windows/win_api_layer_interface.h"
#include "logging/logging.h"

namespace display_helper {
namespace {

// SDC_VALIDATE | SDC_TOPOLOGY_SUPPLIED | SDC_ALLOW_PATH_ORDER_CHANGES | SDC_VIRTUAL_MODE_AWARE
constexpr UINT32 kValidateSuppliedTopology = 0xA050;
// SDC_VALIDATE | SDC_USE_SUPPLIED_DISPLAY_CONFIG | SDC_VIRTUAL_MODE_AWARE: Windows answers a
// supplied topology it keeps no layout of with ERROR_BAD_CONFIGURATION (some drivers with
// ERROR_GEN_FAILURE) but accepts the same paths as a full configuration.
constexpr UINT32 kValidateSuppliedConfig = 0x8060;

}  // namespace

bool validate_topology(ServiceState& state, const velkor::ActiveTopology& topology) {
  try {
    if (!state.display_stack_ready() || !state.api_layer) {
      return false;
    }
    const auto use = state.use_display_stack();
    if (!state.display_control->isTopologyValid(topology)) {
      return false;
    }
    auto& api = *state.api_layer;
    const auto query = api.queryDisplayConfig(velkor::QueryType::All);
    if (!query) {
      return false;
    }
    const auto source = velkor::win_utils::collectPathSourceData(api, query->paths);
    if (source.empty()) {
      return false;
    }
    const auto chosen = velkor::win_utils::makePathsForTopology(topology, source, query->paths);
    if (chosen.empty()) {
      return false;
    }
    auto code = api.setDisplayConfig(chosen, {}, kValidateSuppliedTopology);
    // The second try sends the same paths, so an unknown layout alone does not reject the
    // topology. Any other code, such as ERROR_INVALID_PARAMETER, is final.
    if (code == ERROR_BAD_CONFIGURATION || code == ERROR_GEN_FAILURE) {
      code = api.setDisplayConfig(chosen, {}, kValidateSuppliedConfig);
    }
    if (code == ERROR_SUCCESS) {
      return true;
    }
    BOOST_LOG(logging::warning_logger) << "Topology validation failed: " << static_cast<std::int32_t>(code);
    return false;
  } catch (...) {
    return false;
  }
}

// Entries not set here stay empty, and the platform wrappers then give their neutral answer:
// creating the restore task, for example, answers false until the program fills it in.
HelperPlatform make_windows_helper_platform() {
  HelperPlatform platform;
  platform.refresh_shell = refresh_shell_after_display_change;
  platform.validate_topology = validate_topology;
  platform.recover_display_stack = [](ServiceState& state) {
    if (state.api_layer) {
      state.api_layer->recoverDisplayStack();
    }
  };
  platform.without_stack_recovery = [](const std::function<void()>& body) {
    // Must stay a named local: it has to live until body has returned or thrown.
    const velkor::ScopedDisplayStackRecoveryBehavior skip(velkor::DisplayStackRecoveryBehavior::Skip);
    body();
  };
  return platform;
}

}  // namespace display_helper
