/*
 * Wires one display device to a settings manager and hands both back with their API layer. The
 * manager and the returned stack share that device, so direct calls and managed changes act on the
 * same object.
 */
#include "display_helper/state/display_stack.h"

#include <stdexcept>
#include <utility>

#include "display_settings/manager/persistent_state.h"
#include "display_settings/manager/settings_manager.h"
#include "display_settings/types/audio_context.h"
#include "display_settings/types/settings_persistence.h"
#include "display_settings/windows/win_api_layer.h"
#include "display_settings/windows/win_display_device.h"

namespace display_helper {

DisplayStack build_display_stack(std::shared_ptr<velkor::WinApiLayerInterface> api_layer) {
  // Thrown inside a factory run by ServiceState, this ends as a failed stack rather than an
  // escaping exception.
  if (!api_layer) {
    throw std::invalid_argument("display stack needs an API layer");
  }
  auto device = std::make_shared<velkor::WinDisplayDevice>(api_layer);
  auto persistence = std::make_shared<velkor::NoopSettingsPersistence>();
  auto persistent_state = std::make_unique<velkor::PersistentState>(persistence, false);
  auto audio = std::make_shared<velkor::NoopAudioContext>();
  // The device is copied, not moved, because display_control still needs it below.
  auto manager = std::make_unique<velkor::SettingsManager>(device, audio, std::move(persistent_state),
                                                           velkor::WorkaroundSettings{});
  DisplayStack stack;
  stack.api_layer = std::move(api_layer);
  stack.display_control = std::move(device);
  stack.settings_manager = std::move(manager);
  return stack;
}

DisplayStackFactory real_display_stack_factory() {
  // The real layer is created when the factory runs, not when it is made.
  return [] { return build_display_stack(std::make_shared<velkor::WinApiLayer>()); };
}

}  // namespace display_helper
