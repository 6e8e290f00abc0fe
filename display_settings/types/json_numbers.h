#pragma once

// Numbers from outside JSON: the plain conversion wraps "-1" into 4294967295 and casting a
// double beyond the target's range is undefined, so each 32-bit field and the millisecond
// count are range-checked and a value that does not fit is refused, naming the key and value.

#include <cstdint>
#include <nlohmann/json.hpp>

namespace velkor::json_numbers {

// Any in-range JSON number (a floating one truncated toward zero) or a boolean as 0 or 1;
// other kinds raise the JSON library's type error 302.
std::uint32_t readUint32(const nlohmann::json& object, const char* key);
std::int32_t readInt32(const nlohmann::json& object, const char* key);

// Any in-range JSON number; booleans and other kinds raise type error 302.
std::int64_t readInt64(const nlohmann::json& value, const char* key);

}  // namespace velkor::json_numbers
