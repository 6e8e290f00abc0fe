#pragma once

// The settings manager's memory of what it changed: cached in memory and mirrored as JSON text
// into a byte store, which is read once when the object is built.

#include "display_settings/types/persisted_state.h"
#include "display_settings/types/settings_persistence.h"

#include <memory>
#include <optional>

namespace velkor {

class PersistentState {
 public:
  // A null store stands for one that keeps nothing. With throw_on_load_error false, a store
  // that cannot be read or holds unreadable text is logged and treated as empty.
  PersistentState(std::shared_ptr<SettingsPersistenceInterface> store, bool throw_on_load_error);

  [[nodiscard]] const std::optional<PersistedDisplayState>& getState() const;

  // A present state is stored and cached, an absent one clears both. On failure the cache keeps
  // what it held. A state equal to the cached one is not written again.
  [[nodiscard]] bool persistState(const std::optional<PersistedDisplayState>& state);

 private:
  std::shared_ptr<SettingsPersistenceInterface> store_;
  std::optional<PersistedDisplayState> cached_state_;
};

}  // namespace velkor
