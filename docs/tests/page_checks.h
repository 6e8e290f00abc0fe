#pragma once

// What each example and checked table of the host protocol page must agree with: the helpers' own
// encoders, decoders and constants. Every check returns what disagrees (empty: all agree), so a
// test can also show that a page with an example nobody checks fails.

#include <string>
#include <vector>

#include "docs/tests/page_reader.h"

namespace docs_check {

const std::vector<std::string>& example_kinds();
const std::vector<std::string>& table_names();

std::vector<std::string> check_example(const Example& example);
std::vector<std::string> check_table(const CheckedTable& table);

// The kinds and tables of the list that the page does not hold at least once.
std::vector<std::string> missing_from(const Page& page);

}  // namespace docs_check
