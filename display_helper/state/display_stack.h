#pragma once

// The display-settings stack of the running helper: a device over a Windows API layer, a
// settings manager over the device with a no-op audio context and a persistence store that
// keeps nothing. Windows only.

#include <memory>

#include "display_helper/state/service_state.h"

namespace display_helper {

// The stack over a given layer; tests hand in the simulated display machine here.
DisplayStack build_display_stack(std::shared_ptr<velkor::WinApiLayerInterface> api_layer);

// The factory the program gives its ServiceState: the stack over the real WinApiLayer.
DisplayStackFactory real_display_stack_factory();

}  // namespace display_helper
