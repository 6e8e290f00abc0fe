#include "display_settings/types/json_nesting.h"

#include <string>

namespace velkor {

std::optional<std::size_t> jsonNestingBeyond(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so the quote in \" does not end the string and expose later
        // brackets to counting.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        // With a limit of 2, "[[[" is refused at offset 2, while "[][][]" never exceeds depth 1.
        if (++depth > limit) {
          return i;
        }
        break;
      case ']':
      case '}':
        // An unmatched closing bracket is the parser's to refuse.
        if (depth > 0) {
          --depth;
        }
        break;
      default:
        break;
    }
  }
  return std::nullopt;
}

nlohmann::json parseBoundedJson(std::string_view text, bool allow_exceptions) {
  // No JSON text holds a NUL byte: inside a string it must be escaped, and outside one it is
  // neither a token nor white space.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    if (!allow_exceptions) {
      return nlohmann::json(nlohmann::json::value_t::discarded);
    }
    throw nlohmann::json::parse_error::create(101, nul + 1, "syntax error - a NUL byte, which no JSON text holds",
                                              nullptr);
  }
  if (const auto at = jsonNestingBeyond(text)) {
    if (!allow_exceptions) {
      return nlohmann::json(nlohmann::json::value_t::discarded);
    }
    throw nlohmann::json::parse_error::create(
        101, *at + 1, "JSON nested deeper than " + std::to_string(maxJsonNesting) + " levels", nullptr);
  }
  return nlohmann::json::parse(text, nullptr, allow_exceptions, false);
}

}  // namespace velkor
