#pragma once

// JSON text of the library's values, and back. Neither set lets a conversion failure escape:
// toJson returns the error message in place of the text (and clears the optional flag),
// fromJson returns false with the message and leaves the target untouched.

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "display_settings/types/display_types.h"
#include "display_settings/types/persisted_state.h"

namespace velkor {

// Spaces per nesting level; empty gives one line without white space.
using JsonIndent = std::optional<std::uint32_t>;

// The shared one-line indent.
extern const JsonIndent compactJsonIndent;

std::string toJson(const PersistedDisplayState& value, const JsonIndent& indent, bool* success = nullptr);
std::string toJson(const WorkaroundSettings& value, const JsonIndent& indent, bool* success = nullptr);
std::string toJson(const DeviceDisplayModeMap& value, const JsonIndent& indent, bool* success = nullptr);
std::string toJson(const HdrStateMap& value, const JsonIndent& indent, bool* success = nullptr);
std::string toJson(const ActiveTopology& value, const JsonIndent& indent, bool* success = nullptr);
std::string toJson(const EdidData& value, const JsonIndent& indent, bool* success = nullptr);
std::string toJson(const EnumeratedDevice& value, const JsonIndent& indent, bool* success = nullptr);
std::string toJson(const EnumeratedDeviceList& value, const JsonIndent& indent, bool* success = nullptr);
std::string toJson(const SingleDisplayConfiguration& value, const JsonIndent& indent, bool* success = nullptr);
std::string toJson(const std::set<std::string>& value, const JsonIndent& indent, bool* success = nullptr);
std::string toJson(const std::string& value, const JsonIndent& indent, bool* success = nullptr);
std::string toJson(const bool& value, const JsonIndent& indent, bool* success = nullptr);
// A string literal would otherwise convert to bool and be written as true.
std::string toJson(const char* value, const JsonIndent& indent, bool* success = nullptr) = delete;

bool fromJson(const std::string& text, PersistedDisplayState& value, std::string* error_message = nullptr);
bool fromJson(const std::string& text, WorkaroundSettings& value, std::string* error_message = nullptr);
bool fromJson(const std::string& text, DeviceDisplayModeMap& value, std::string* error_message = nullptr);
bool fromJson(const std::string& text, HdrStateMap& value, std::string* error_message = nullptr);
bool fromJson(const std::string& text, ActiveTopology& value, std::string* error_message = nullptr);
bool fromJson(const std::string& text, EdidData& value, std::string* error_message = nullptr);
bool fromJson(const std::string& text, EnumeratedDevice& value, std::string* error_message = nullptr);
bool fromJson(const std::string& text, EnumeratedDeviceList& value, std::string* error_message = nullptr);
bool fromJson(const std::string& text, SingleDisplayConfiguration& value, std::string* error_message = nullptr);
bool fromJson(const std::string& text, std::set<std::string>& value, std::string* error_message = nullptr);
bool fromJson(const std::string& text, std::string& value, std::string* error_message = nullptr);
bool fromJson(const std::string& text, bool& value, std::string* error_message = nullptr);

}  // namespace velkor
