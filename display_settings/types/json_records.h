#pragma once

// The JSON form of the display-settings records: every record is an object keyed by its field
// names. Readers fetch every key with at(), in field order, so a missing key is an error even
// where null is allowed and the first missing field is the one reported. All failures throw;
// the text helpers in json.h turn them into a flag and a message.

#include <nlohmann/json.hpp>

#include "display_settings/types/display_types.h"
#include "display_settings/types/json_optional.h"

namespace velkor {

void to_json(nlohmann::json& json, const Resolution& value);
void from_json(const nlohmann::json& json, Resolution& value);

void to_json(nlohmann::json& json, const Rational& value);
void from_json(const nlohmann::json& json, Rational& value);

void to_json(nlohmann::json& json, const Point& value);
void from_json(const nlohmann::json& json, Point& value);

void to_json(nlohmann::json& json, const DisplayMode& value);
void from_json(const nlohmann::json& json, DisplayMode& value);

void to_json(nlohmann::json& json, const EdidData& value);
void from_json(const nlohmann::json& json, EdidData& value);

void to_json(nlohmann::json& json, const HdrState& value);
void from_json(const nlohmann::json& json, HdrState& value);

void to_json(nlohmann::json& json, const SingleDisplayConfiguration::DevicePreparation& value);
void from_json(const nlohmann::json& json, SingleDisplayConfiguration::DevicePreparation& value);

void to_json(nlohmann::json& json, const SingleDisplayConfiguration& value);
void from_json(const nlohmann::json& json, SingleDisplayConfiguration& value);

void to_json(nlohmann::json& json, const EnumeratedDeviceInfo& value);
void from_json(const nlohmann::json& json, EnumeratedDeviceInfo& value);

void to_json(nlohmann::json& json, const EnumeratedDevice& value);
void from_json(const nlohmann::json& json, EnumeratedDevice& value);

void to_json(nlohmann::json& json, const WorkaroundSettings& value);
void from_json(const nlohmann::json& json, WorkaroundSettings& value);

}  // namespace velkor

// A std::variant lives in namespace std, where argument-dependent lookup would not find
// converters in velkor.
namespace nlohmann {

template <>
struct adl_serializer<velkor::DoubleOrRational> {
  static void to_json(json& json_value, const velkor::DoubleOrRational& value);
  static void from_json(const json& json_value, velkor::DoubleOrRational& value);
};

}  // namespace nlohmann
