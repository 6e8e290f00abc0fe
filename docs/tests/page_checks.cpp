#include "docs/tests/page_checks.h"

#include <algorithm>
#include <string>

#include "docs/tests/check_support.h"

namespace docs_check {
namespace {

template <typename Map>
std::vector<std::string> keys_of(const Map& map) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : map) {
    keys.push_back(key);
  }
  return keys;
}

}  // namespace

const std::vector<std::string>& example_kinds() {
  static const auto kinds = keys_of(example_checks());
  return kinds;
}

const std::vector<std::string>& table_names() {
  static const auto names = keys_of(table_checks());
  return names;
}

std::vector<std::string> check_example(const Example& example) {
  const auto found = example_checks().find(example.kind);
  if (found == example_checks().end()) {
    return {"line " + std::to_string(example.line) + ": no check for an example of kind \"" + example.kind +
            "\"; name a known kind or add a check"};
  }
  try {
    return found->second(example);
  } catch (const std::exception& error) {
    return {std::string("the check failed: ") + error.what()};
  }
}

std::vector<std::string> check_table(const CheckedTable& table) {
  const auto found = table_checks().find(table.name);
  if (found == table_checks().end()) {
    return {"line " + std::to_string(table.line) + ": no check for a table named \"" + table.name + "\""};
  }
  return found->second(table);
}

std::vector<std::string> missing_from(const Page& page) {
  std::vector<std::string> missing;
  for (const auto& kind : example_kinds()) {
    if (std::none_of(page.examples.begin(), page.examples.end(), [&](const auto& e) { return e.kind == kind; })) {
      missing.push_back("example " + kind);
    }
  }
  for (const auto& name : table_names()) {
    const auto count =
        std::count_if(page.tables.begin(), page.tables.end(), [&](const auto& t) { return t.name == name; });
    if (count != 1) {
      missing.push_back("table " + name + " (" + std::to_string(count) + " times)");
    }
  }
  return missing;
}

}  // namespace docs_check
