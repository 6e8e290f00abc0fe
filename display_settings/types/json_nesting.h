#pragma once

// Every reader of JSON that comes from outside (the host's messages, the state files) refuses a
// text that nests arrays and objects deeper than any document of this system does. Parsing is
// iterative, but writing a value back, copying it, comparing it and converting it recurse once
// per level, and one 64 KiB message can nest 30,000 levels: enough to overflow a thread's stack.

#include <cstddef>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velkor {

// The deepest document of the system nests 5 levels (the state file's device objects).
inline constexpr std::size_t maxJsonNesting = 32;

// Byte offset of the first bracket that opens an array or object more than `limit` levels deep,
// or nothing. Brackets inside strings do not count. Exact for every valid JSON text; for another
// text the parser fails anyway.
std::optional<std::size_t> jsonNestingBeyond(std::string_view text, std::size_t limit = maxJsonNesting);

// The JSON library's parse of a whole text without comments, after refusing a text nested deeper
// than maxJsonNesting or holding a NUL byte: with exceptions, as a parse error; without, as a
// discarded value. The library's lexer takes a NUL for the end of its input, so without that
// refusal a value followed by a NUL and anything at all would read as the value alone.
nlohmann::json parseBoundedJson(std::string_view text, bool allow_exceptions);

}  // namespace velkor
