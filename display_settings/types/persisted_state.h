#pragma once

// What the settings manager changed and how to undo it. The indent-2 JSON text of a
// PersistedDisplayState is the library's one persisted format.

#include <nlohmann/json_fwd.hpp>
#include <set>
#include <string>

#include "display_settings/types/display_types.h"

namespace velkor {

struct InitialState {
  ActiveTopology topology;
  std::set<std::string> primary_devices;
};

struct ModifiedState {
  ActiveTopology topology;
  DeviceDisplayModeMap original_modes;
  HdrStateMap original_hdr_states;
  std::string original_primary_device;

  // A state that records only a topology change has nothing of its own to put back.
  [[nodiscard]] bool hasRecordedChanges() const;
};

struct PersistedDisplayState {
  InitialState initial;
  ModifiedState modified;
};

// Exact and order-sensitive: the same groups listed in another order make a different state.
bool operator==(const InitialState& lhs, const InitialState& rhs);
bool operator==(const ModifiedState& lhs, const ModifiedState& rhs);
bool operator==(const PersistedDisplayState& lhs, const PersistedDisplayState& rhs);

void to_json(nlohmann::json& json, const InitialState& value);
void from_json(const nlohmann::json& json, InitialState& value);

void to_json(nlohmann::json& json, const ModifiedState& value);
void from_json(const nlohmann::json& json, ModifiedState& value);

void to_json(nlohmann::json& json, const PersistedDisplayState& value);
void from_json(const nlohmann::json& json, PersistedDisplayState& value);

}  // namespace velkor
