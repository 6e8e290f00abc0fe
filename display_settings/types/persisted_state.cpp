/*
 * Compares the persisted display state records field by field and converts them to and from JSON.
 * The outer record hands each half to that half's own converter. Writers and readers must agree on
 * the key names, because at() throws when a saved text lacks the key it asks for.
 */
#include "display_settings/types/persisted_state.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "display_settings/types/json_records.h"

namespace velkor {

bool ModifiedState::hasRecordedChanges() const {
  // One filled record is enough, and an empty device name counts as no primary device recorded.
  return !original_modes.empty() || !original_hdr_states.empty() || !original_primary_device.empty();
}

bool operator==(const InitialState& lhs, const InitialState& rhs) {
  return lhs.topology == rhs.topology && lhs.primary_devices == rhs.primary_devices;
}

bool operator==(const ModifiedState& lhs, const ModifiedState& rhs) {
  return lhs.topology == rhs.topology && lhs.original_modes == rhs.original_modes &&
         lhs.original_hdr_states == rhs.original_hdr_states &&
         lhs.original_primary_device == rhs.original_primary_device;
}

bool operator==(const PersistedDisplayState& lhs, const PersistedDisplayState& rhs) {
  return lhs.initial == rhs.initial && lhs.modified == rhs.modified;
}

void to_json(nlohmann::json& json, const InitialState& value) {
  // Assigning json last, once every field has converted, leaves the caller's value as it was if a
  // conversion throws.
  nlohmann::json object = nlohmann::json::object();
  object["topology"] = value.topology;
  object["primary_devices"] = value.primary_devices;
  json = std::move(object);
}

void from_json(const nlohmann::json& json, InitialState& value) {
  value.topology = json.at("topology").get<ActiveTopology>();
  value.primary_devices = json.at("primary_devices").get<std::set<std::string>>();
}

void to_json(nlohmann::json& json, const ModifiedState& value) {
  nlohmann::json object = nlohmann::json::object();
  object["topology"] = value.topology;
  object["original_modes"] = value.original_modes;
  object["original_hdr_states"] = value.original_hdr_states;
  object["original_primary_device"] = value.original_primary_device;
  json = std::move(object);
}

void from_json(const nlohmann::json& json, ModifiedState& value) {
  // Fields are replaced one at a time, so a throw at a later key leaves the earlier fields already
  // overwritten.
  value.topology = json.at("topology").get<ActiveTopology>();
  value.original_modes = json.at("original_modes").get<DeviceDisplayModeMap>();
  value.original_hdr_states = json.at("original_hdr_states").get<HdrStateMap>();
  value.original_primary_device = json.at("original_primary_device").get<std::string>();
}

void to_json(nlohmann::json& json, const PersistedDisplayState& value) {
  nlohmann::json object = nlohmann::json::object();
  object["initial"] = value.initial;
  object["modified"] = value.modified;
  json = std::move(object);
}

void from_json(const nlohmann::json& json, PersistedDisplayState& value) {
  value.initial = json.at("initial").get<InitialState>();
  // A failure inside this half leaves value.modified untouched, since get builds a separate object
  // first, but value.initial has already been replaced.
  value.modified = json.at("modified").get<ModifiedState>();
}

}  // namespace velkor
