#pragma once

// What the example and table checks of the host protocol page share: the fields of a block, the
// comparisons that report what disagrees, and the helper-side frame reader.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "display_helper/state/control_protocol.h"
#include "docs/tests/page_reader.h"

namespace docs_check {

using Bytes = std::vector<std::uint8_t>;
using Problems = std::vector<std::string>;

Bytes bytes_of(std::string_view text);

// The fields of a block, with every field the kind does not know reported.
class Block {
 public:
  Block(const std::vector<std::string>& lines, std::set<std::string> known, Problems& problems);

  [[nodiscard]] bool has(const std::string& key) const { return fields_.values.contains(key); }
  std::string text(const std::string& key);
  Bytes hex(const std::string& key, std::string_view placeholder = {}, const Bytes& insert = {});
  std::int64_t number(const std::string& key, int base = 10);

 private:
  Fields fields_;
  Problems& problems_;
};

void expect_bytes(Problems& problems, const std::string& what, const Bytes& page, const Bytes& code);

template <typename T>
void expect_equal(Problems& problems, const std::string& what, const T& page, const T& code) {
  if (!(page == code)) {
    std::ostringstream text;
    text << what << ": the page has " << page << ", the code has " << code;
    problems.push_back(text.str());
  }
}

// Every frame a helper-side reader takes out of the bytes, with the helper's receive buffer.
std::vector<Bytes> frames_in(const Bytes& wire);

struct NamedType {
  const char* name;
  display_helper::MessageType type;
};
const std::array<NamedType, 9>& message_types();
std::optional<std::uint8_t> type_named(const std::string& name);

// "none" for an empty list.
std::string joined(const std::vector<std::string>& items, const char* separator);
// The blank-separated words of the text's parts between separators.
std::vector<std::string> words(const std::string& text, char separator);

using ExampleCheck = std::function<Problems(const Example&)>;

// A start of the display helper over a snapshot folder: what it finds owed (restore_checks.cpp).
Problems check_restart(const Example& example);
using TableCheck = std::function<Problems(const CheckedTable&)>;

// By example kind and by table name.
const std::map<std::string, ExampleCheck>& example_checks();
const std::map<std::string, TableCheck>& table_checks();

}  // namespace docs_check
