#pragma once

// Reads the host protocol page the way its test needs it: every fenced block as an example named
// by its info string, and every table that a "<!-- checked: NAME -->" line announces.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace docs_check {

struct Example {
  std::string kind;  // the fence's info string; empty for a block without one
  int line = 0;      // of the opening fence
  std::vector<std::string> body;
};

struct CheckedTable {
  std::string name;
  int line = 0;                                // of the marker
  std::vector<std::vector<std::string>> rows;  // without the header and separator; cells trimmed, backticks off
};

struct Page {
  std::vector<Example> examples;
  std::vector<CheckedTable> tables;
  std::vector<std::string> problems;  // what could not be read at all
};

Page read_page(std::string_view text);

// "key: value" lines; a line that starts with a blank continues the value before it.
struct Fields {
  std::map<std::string, std::string> values;
  std::vector<std::string> problems;
};
Fields read_fields(const std::vector<std::string>& lines);

// Two-digit hexadecimal bytes separated by blanks; `placeholder` (e.g. "<payload>") stands for
// `insert`. None when a token is neither.
std::optional<std::vector<std::uint8_t>> read_hex(std::string_view text, std::string_view placeholder = {},
                                                  const std::vector<std::uint8_t>& insert = {});

std::string hex_text(const std::vector<std::uint8_t>& bytes);

}  // namespace docs_check
