#include "docs/tests/page_reader.h"

#include <cctype>
#include <sstream>

namespace docs_check {
namespace {

std::string trim(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) {
    ++begin;
  }
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) {
    --end;
  }
  return std::string(text.substr(begin, end - begin));
}

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto end = text.find('\n', start);
    std::string line(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    lines.push_back(std::move(line));
    if (end == std::string_view::npos) {
      break;
    }
    start = end + 1;
  }
  return lines;
}

std::vector<std::string> table_cells(const std::string& line) {
  std::vector<std::string> cells;
  std::string_view rest(line);
  rest.remove_prefix(1);  // the leading '|'
  if (!rest.empty() && rest.back() == '|') {
    rest.remove_suffix(1);
  }
  std::size_t start = 0;
  while (start <= rest.size()) {
    const auto bar = rest.find('|', start);
    auto cell = trim(rest.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
    if (cell.size() >= 2 && cell.front() == '`' && cell.back() == '`' && cell.find('`', 1) == cell.size() - 1) {
      cell = cell.substr(1, cell.size() - 2);
    }
    cells.push_back(std::move(cell));
    if (bar == std::string_view::npos) {
      break;
    }
    start = bar + 1;
  }
  return cells;
}

std::optional<std::string> marker_name(const std::string& line) {
  constexpr std::string_view open = "<!-- checked:";
  constexpr std::string_view close = "-->";
  const auto text = trim(line);
  if (!text.starts_with(open) || !text.ends_with(close)) {
    return std::nullopt;
  }
  return trim(std::string_view(text).substr(open.size(), text.size() - open.size() - close.size()));
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

}  // namespace

Page read_page(std::string_view text) {
  Page page;
  const auto lines = split_lines(text);
  std::optional<Example> open;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& line = lines[i];
    const int number = static_cast<int>(i) + 1;
    if (line.starts_with("```")) {
      if (open) {
        page.examples.push_back(std::move(*open));
        open.reset();
      } else {
        open = Example{trim(std::string_view(line).substr(3)), number, {}};
      }
      continue;
    }
    if (open) {
      open->body.push_back(line);
      continue;
    }
    const auto name = marker_name(line);
    if (!name) {
      continue;
    }
    CheckedTable table{*name, number, {}};
    std::size_t row = i + 1;
    while (row < lines.size() && trim(lines[row]).empty()) {
      ++row;
    }
    bool header_seen = false;
    bool separator_seen = false;
    for (; row < lines.size() && lines[row].starts_with("|"); ++row) {
      if (!header_seen) {
        header_seen = true;
      } else if (!separator_seen) {
        separator_seen = true;
      } else {
        table.rows.push_back(table_cells(lines[row]));
      }
    }
    if (!separator_seen) {
      page.problems.push_back("line " + std::to_string(number) + ": the checked table \"" + *name +
                              "\" is not followed by a table");
    }
    page.tables.push_back(std::move(table));
    i = row > 0 ? row - 1 : row;
  }
  if (open) {
    page.problems.push_back("line " + std::to_string(open->line) + ": a fenced block that is never closed");
  }
  return page;
}

Fields read_fields(const std::vector<std::string>& lines) {
  Fields fields;
  std::string* last = nullptr;
  for (const auto& line : lines) {
    if (trim(line).empty()) {
      last = nullptr;
      continue;
    }
    if (std::isspace(static_cast<unsigned char>(line.front()))) {
      if (last == nullptr) {
        fields.problems.push_back("a continued line without a field before it: " + line);
      } else {
        last->push_back(' ');
        last->append(trim(line));
      }
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string::npos) {
      fields.problems.push_back("not a \"key: value\" line: " + line);
      last = nullptr;
      continue;
    }
    const auto key = trim(std::string_view(line).substr(0, colon));
    const auto [entry, added] = fields.values.emplace(key, trim(std::string_view(line).substr(colon + 1)));
    if (!added) {
      fields.problems.push_back("the field \"" + key + "\" is given twice");
    }
    last = &entry->second;
  }
  return fields;
}

std::optional<std::vector<std::uint8_t>> read_hex(std::string_view text, std::string_view placeholder,
                                                  const std::vector<std::uint8_t>& insert) {
  std::vector<std::uint8_t> bytes;
  std::istringstream tokens{std::string(text)};
  std::string token;
  while (tokens >> token) {
    if (!placeholder.empty() && token == placeholder) {
      bytes.insert(bytes.end(), insert.begin(), insert.end());
      continue;
    }
    if (token.size() != 2 || hex_digit(token[0]) < 0 || hex_digit(token[1]) < 0) {
      return std::nullopt;
    }
    bytes.push_back(static_cast<std::uint8_t>(hex_digit(token[0]) * 16 + hex_digit(token[1])));
  }
  return bytes;
}

std::string hex_text(const std::vector<std::uint8_t>& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  for (const auto byte : bytes) {
    if (!text.empty()) {
      text += ' ';
    }
    text += digits[byte >> 4];
    text += digits[byte & 0x0F];
  }
  return text.empty() ? "(none)" : text;
}

}  // namespace docs_check
