#pragma once

// nlohmann json before 3.12 cannot convert std::optional. The records write an absent optional
// as null and read null back as an absent one; a later nlohmann brings the same conversion,
// and then its own is used.

#include <nlohmann/json.hpp>
#include <optional>

#if NLOHMANN_JSON_VERSION_MAJOR < 3 || (NLOHMANN_JSON_VERSION_MAJOR == 3 && NLOHMANN_JSON_VERSION_MINOR < 12)
namespace nlohmann {

template <typename T>
struct adl_serializer<std::optional<T>> {
  template <typename BasicJsonType>
  static void to_json(BasicJsonType& json, const std::optional<T>& value) {
    if (value) {
      json = *value;
    } else {
      json = nullptr;
    }
  }

  template <typename BasicJsonType>
  static void from_json(const BasicJsonType& json, std::optional<T>& value) {
    if (json.is_null()) {
      value.reset();
    } else {
      value = json.template get<T>();
    }
  }
};

}  // namespace nlohmann
#endif
