/*
 * Converts the display records to and from nlohmann JSON values, one to_json and from_json pair
 * per type. Compound records assign or get their members, which routes each member through its own
 * pair, so a nested failure surfaces as an exception from the outermost call. Readers look keys up
 * with at(), so a missing key throws, while unknown keys are ignored. They fill the target field
 * by field, so after a throw it may be partly changed; a caller that must keep its old value has
 * to read into a temporary.
 */
#include "display_settings/types/json_records.h"

#include <map>
#include <stdexcept>
#include <string>
#include <utility>

#include "display_settings/types/json_numbers.h"

// Writers fill a local object and move it into the target last: a basic_json whose
// construction throws after it was filled leaks what it holds, and a writer that fails on an
// enumeration value without mapping must leave nothing behind.

namespace velkor {
namespace {

using json_numbers::readInt32;
using json_numbers::readUint32;

// Enumerations have no default: an unknown value is an error in both directions.
template <typename Enum>
void writeEnum(const std::map<Enum, nlohmann::json>& table, const char* error, nlohmann::json& json, Enum value) {
  // A value cast from an integer outside the enumerators is not in the table and ends up here as
  // an error instead of being written as a number.
  const auto entry = table.find(value);
  if (entry == table.end()) {
    throw std::runtime_error(error);
  }
  json = entry->second;
}

template <typename Enum>
void readEnum(const std::map<Enum, nlohmann::json>& table, const char* error, const nlohmann::json& json, Enum& value) {
  // The table is keyed by enumerator, so reading searches it by text. The match is exact:
  // "enabled" or the number 1 does not read as HdrState::Enabled. The target is assigned only on a
  // match.
  for (const auto& [enumerator, text] : table) {
    if (text == json) {
      value = enumerator;
      return;
    }
  }
  throw std::runtime_error(error);
}

// The single source of the names for both directions, so a written state reads back as itself. A
// new enumerator needs an entry here, or writing it throws. The table is built on the first call
// and then shared.
const std::map<HdrState, nlohmann::json>& hdrStateTable() {
  static const std::map<HdrState, nlohmann::json> table{
      {HdrState::Disabled, "Disabled"},
      {HdrState::Enabled, "Enabled"},
  };
  return table;
}

// Same contract as the HDR table: the texts are part of the stored form, so renaming one makes
// existing JSON with the old name unreadable.
const std::map<SingleDisplayConfiguration::DevicePreparation, nlohmann::json>& devicePreparationTable() {
  using Prep = SingleDisplayConfiguration::DevicePreparation;
  static const std::map<Prep, nlohmann::json> table{
      {Prep::VerifyOnly, "VerifyOnly"},
      {Prep::EnsureActive, "EnsureActive"},
      {Prep::EnsurePrimary, "EnsurePrimary"},
      {Prep::EnsureOnlyDisplay, "EnsureOnlyDisplay"},
  };
  return table;
}

constexpr const char* kHdrStateError{"HdrState is missing enum mapping!"};
constexpr const char* kDevicePreparationError{"SingleDisplayConfiguration::DevicePreparation is missing enum mapping!"};

// Null only where the form allows it; the key itself must be present.
template <typename T>
std::optional<T> readNullable(const nlohmann::json& json, const char* key) {
  const auto& value = json.at(key);
  if (value.is_null()) {
    return std::nullopt;
  }
  return value.get<T>();
}

}  // namespace

void to_json(nlohmann::json& json, const Resolution& value) {
  nlohmann::json object = nlohmann::json::object();
  object["width"] = value.width;
  object["height"] = value.height;
  json = std::move(object);
}

// The range-checked reader is used because a plain conversion would wrap: -1 is refused rather
// than becoming 4294967295, while 1920.7 is truncated to 1920.
void from_json(const nlohmann::json& json, Resolution& value) {
  value.width = readUint32(json, "width");
  value.height = readUint32(json, "height");
}

void to_json(nlohmann::json& json, const Rational& value) {
  nlohmann::json object = nlohmann::json::object();
  object["numerator"] = value.numerator;
  object["denominator"] = value.denominator;
  json = std::move(object);
}

// Both parts are kept as given: 120/2 is not reduced to 60/1, and a denominator of 0 is accepted,
// so a caller has to check before dividing.
void from_json(const nlohmann::json& json, Rational& value) {
  value.numerator = readUint32(json, "numerator");
  value.denominator = readUint32(json, "denominator");
}

void to_json(nlohmann::json& json, const Point& value) {
  nlohmann::json object = nlohmann::json::object();
  object["x"] = value.x;
  object["y"] = value.y;
  json = std::move(object);
}

// Signed, unlike a resolution: a coordinate such as -1920 is valid and must survive the round
// trip.
void from_json(const nlohmann::json& json, Point& value) {
  value.x = readInt32(json, "x");
  value.y = readInt32(json, "y");
}

void to_json(nlohmann::json& json, const DisplayMode& value) {
  nlohmann::json object = nlohmann::json::object();
  object["resolution"] = value.resolution;
  object["refresh_rate"] = value.refresh_rate;
  json = std::move(object);
}

// The refresh rate here is a bare numerator and denominator object, not the tagged form that
// DoubleOrRational uses, so the two are not interchangeable in JSON.
void from_json(const nlohmann::json& json, DisplayMode& value) {
  value.resolution = json.at("resolution").get<Resolution>();
  value.refresh_rate = json.at("refresh_rate").get<Rational>();
}

void to_json(nlohmann::json& json, const EdidData& value) {
  nlohmann::json object = nlohmann::json::object();
  object["manufacturer_id"] = value.manufacturer_id;
  object["product_code"] = value.product_code;
  object["serial_number"] = value.serial_number;
  json = std::move(object);
}

void from_json(const nlohmann::json& json, EdidData& value) {
  value.manufacturer_id = json.at("manufacturer_id").get<std::string>();
  value.product_code = json.at("product_code").get<std::string>();
  value.serial_number = readUint32(json, "serial_number");
}

// Without this overload the library would convert the enumeration to its underlying integer, and 1
// would be written in place of "Enabled".
void to_json(nlohmann::json& json, const HdrState& value) { writeEnum(hdrStateTable(), kHdrStateError, json, value); }

void from_json(const nlohmann::json& json, HdrState& value) { readEnum(hdrStateTable(), kHdrStateError, json, value); }

void to_json(nlohmann::json& json, const SingleDisplayConfiguration::DevicePreparation& value) {
  writeEnum(devicePreparationTable(), kDevicePreparationError, json, value);
}

void from_json(const nlohmann::json& json, SingleDisplayConfiguration::DevicePreparation& value) {
  readEnum(devicePreparationTable(), kDevicePreparationError, json, value);
}

// Empty optionals are written as null instead of being left out, because the matching reader
// requires every key. If device_prep has no mapping, the throw happens before the final move and
// the target keeps its old content.
void to_json(nlohmann::json& json, const SingleDisplayConfiguration& value) {
  nlohmann::json object = nlohmann::json::object();
  object["device_id"] = value.device_id;
  object["device_prep"] = value.device_prep;
  object["resolution"] = value.resolution;
  object["refresh_rate"] = value.refresh_rate;
  object["hdr_state"] = value.hdr_state;
  json = std::move(object);
}

void from_json(const nlohmann::json& json, SingleDisplayConfiguration& value) {
  value.device_id = json.at("device_id").get<std::string>();
  value.device_prep = json.at("device_prep").get<SingleDisplayConfiguration::DevicePreparation>();
  value.resolution = readNullable<Resolution>(json, "resolution");
  // The tag inside the object decides between double and rational; null means that no refresh rate
  // was given.
  value.refresh_rate = readNullable<DoubleOrRational>(json, "refresh_rate");
  value.hdr_state = readNullable<HdrState>(json, "hdr_state");
}

void to_json(nlohmann::json& json, const EnumeratedDeviceInfo& value) {
  nlohmann::json object = nlohmann::json::object();
  object["resolution"] = value.resolution;
  object["resolution_scale"] = value.resolution_scale;
  object["refresh_rate"] = value.refresh_rate;
  object["primary"] = value.primary;
  object["origin_point"] = value.origin_point;
  object["hdr_state"] = value.hdr_state;
  json = std::move(object);
}

void from_json(const nlohmann::json& json, EnumeratedDeviceInfo& value) {
  value.resolution = json.at("resolution").get<Resolution>();
  value.resolution_scale = json.at("resolution_scale").get<DoubleOrRational>();
  value.refresh_rate = json.at("refresh_rate").get<DoubleOrRational>();
  // Strict, unlike the integer fields, which accept a boolean as 0 or 1: a number here raises a
  // type error.
  value.primary = json.at("primary").get<bool>();
  value.origin_point = json.at("origin_point").get<Point>();
  value.hdr_state = readNullable<HdrState>(json, "hdr_state");
}

void to_json(nlohmann::json& json, const EnumeratedDevice& value) {
  nlohmann::json object = nlohmann::json::object();
  object["device_id"] = value.device_id;
  object["monitor_device_path"] = value.monitor_device_path;
  object["display_name"] = value.display_name;
  object["friendly_name"] = value.friendly_name;
  object["edid"] = value.edid;
  object["info"] = value.info;
  object["supported_refresh_rates"] = value.supported_refresh_rates;
  json = std::move(object);
}

// A device may lack edid and info, given as null, but the list of rates has no null form: a device
// without rates needs an empty array.
void from_json(const nlohmann::json& json, EnumeratedDevice& value) {
  value.device_id = json.at("device_id").get<std::string>();
  value.monitor_device_path = json.at("monitor_device_path").get<std::string>();
  value.display_name = json.at("display_name").get<std::string>();
  value.friendly_name = json.at("friendly_name").get<std::string>();
  value.edid = readNullable<EdidData>(json, "edid");
  value.info = readNullable<EnumeratedDeviceInfo>(json, "info");
  value.supported_refresh_rates = json.at("supported_refresh_rates").get<std::vector<Rational>>();
}

void to_json(nlohmann::json& json, const WorkaroundSettings& value) {
  nlohmann::json object = nlohmann::json::object();
  // The duration is written by hand as its plain millisecond count, so a delay of 500 ms becomes
  // the number 500.
  if (value.hdr_blank_delay) {
    object["hdr_blank_delay"] = static_cast<std::int64_t>(value.hdr_blank_delay->count());
  } else {
    object["hdr_blank_delay"] = nullptr;
  }
  json = std::move(object);
}

void from_json(const nlohmann::json& json, WorkaroundSettings& value) {
  const auto& delay = json.at("hdr_blank_delay");
  if (delay.is_null()) {
    // Clears a delay the target may already hold, so that null always ends as an empty optional.
    value.hdr_blank_delay.reset();
  } else {
    // The count is range-checked and a fraction truncated, so 500.9 gives 500 ms; a boolean is
    // refused with a type error.
    value.hdr_blank_delay = std::chrono::milliseconds{json_numbers::readInt64(delay, "hdr_blank_delay")};
  }
}

}  // namespace velkor

namespace nlohmann {

// The tag keeps which alternative was held, since the two compare unequal: 60.0 is written with
// type "double" and value 60.0, while 60/1 gets type "rational" and an object with numerator 60
// and denominator 1.
void adl_serializer<velkor::DoubleOrRational>::to_json(json& json_value, const velkor::DoubleOrRational& value) {
  nlohmann::json object = nlohmann::json::object();
  if (const auto* number = std::get_if<double>(&value)) {
    object["type"] = "double";
    object["value"] = *number;
  } else {
    object["type"] = "rational";
    object["value"] = std::get<velkor::Rational>(value);
  }
  json_value = std::move(object);
}

void adl_serializer<velkor::DoubleOrRational>::from_json(const json& json_value, velkor::DoubleOrRational& value) {
  // The tag is read first because it decides how the value is interpreted.
  const auto type = json_value.at("type").get<std::string>();
  if (type == "double") {
    // A whole number is accepted too: 60 reads as 60.0 and stays a double, because only the tag
    // selects the alternative.
    value = json_value.at("value").get<double>();
  } else if (type == "rational") {
    value = json_value.at("value").get<velkor::Rational>();
  } else {
    throw std::runtime_error("Could not parse variant from type " + type + "!");
  }
}

}  // namespace nlohmann
