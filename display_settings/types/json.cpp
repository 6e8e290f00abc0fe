#include "display_settings/types/json.h"

#include <exception>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "display_settings/types/json_nesting.h"
#include "display_settings/types/json_records.h"

namespace velkor {

const JsonIndent compactJsonIndent{};

namespace {

template <typename T>
std::string toJsonText(const T& value, const JsonIndent& indent, bool* success) {
  if (success != nullptr) {
    *success = true;
  }
  try {
    const nlohmann::json json = value;
    // dump takes an int; a width beyond it would only produce an absurd text.
    const int width = indent ? static_cast<int>(std::min<std::uint32_t>(*indent, std::numeric_limits<int>::max())) : -1;
    // Strict: a string that is not valid UTF-8 is an error, never silently replaced.
    return json.dump(width, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const std::exception& error) {
    if (success != nullptr) {
      *success = false;
    }
    return error.what();
  }
}

template <typename T>
bool fromJsonText(const std::string& text, T& value, std::string* error_message) {
  if (error_message != nullptr) {
    error_message->clear();
  }
  try {
    if (text.empty()) {
      // nlohmann 3.11 reports an empty text as a bare syntax error; callers log this message,
      // so it says what went wrong, as later nlohmann releases do.
      throw nlohmann::json::parse_error::create(
          101, 0,
          "attempting to parse an empty input; check that your input string or stream contains the expected JSON",
          nullptr);
    }
    const auto json = parseBoundedJson(text, true);
    // Read into a separate value so a failure leaves the target as it was.
    T parsed = json.template get<T>();
    value = std::move(parsed);
    return true;
  } catch (const std::exception& error) {
    if (error_message != nullptr) {
      *error_message = error.what();
    }
    return false;
  }
}

}  // namespace

#define VELKOR_JSON_TEXT_OVERLOADS(Type)                                            \
  std::string toJson(const Type& value, const JsonIndent& indent, bool* success) {  \
    return toJsonText(value, indent, success);                                      \
  }                                                                                 \
  bool fromJson(const std::string& text, Type& value, std::string* error_message) { \
    return fromJsonText(text, value, error_message);                                \
  }

VELKOR_JSON_TEXT_OVERLOADS(PersistedDisplayState)
VELKOR_JSON_TEXT_OVERLOADS(WorkaroundSettings)
VELKOR_JSON_TEXT_OVERLOADS(DeviceDisplayModeMap)
VELKOR_JSON_TEXT_OVERLOADS(HdrStateMap)
VELKOR_JSON_TEXT_OVERLOADS(ActiveTopology)
VELKOR_JSON_TEXT_OVERLOADS(EdidData)
VELKOR_JSON_TEXT_OVERLOADS(EnumeratedDevice)
VELKOR_JSON_TEXT_OVERLOADS(EnumeratedDeviceList)
VELKOR_JSON_TEXT_OVERLOADS(SingleDisplayConfiguration)
VELKOR_JSON_TEXT_OVERLOADS(std::set<std::string>)
VELKOR_JSON_TEXT_OVERLOADS(std::string)
VELKOR_JSON_TEXT_OVERLOADS(bool)

#undef VELKOR_JSON_TEXT_OVERLOADS

}  // namespace velkor
