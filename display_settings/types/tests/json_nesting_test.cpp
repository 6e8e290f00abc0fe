/*
 * Checks the limit on how deeply JSON text may nest, first in the scanner that finds the offending
 * bracket and then in the parser and text readers that refuse such text. The scanner rows work on
 * raw text, so they cover brackets inside strings, escapes and unbalanced input. The reader tests
 * use tens of thousands of levels and also check the error message.
 */
#include "display_settings/types/json_nesting.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "display_settings/types/json.h"

namespace velkor {
namespace {

std::string arrays(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

struct NestingCase {
  const char* name;
  std::string text;
  // Zero-based offset of the first bracket that opens a level too many, or absent when the text
  // stays within the limit.
  std::optional<std::size_t> beyond_at;
};

class JsonNestingTest : public ::testing::TestWithParam<NestingCase> {};

TEST_P(JsonNestingTest, FindsTheFirstBracketPastTheLimit) {
  EXPECT_EQ(jsonNestingBeyond(GetParam().text), GetParam().beyond_at);
}

// In EscapedBackslashEndsTheString six characters precede the inner arrays and the outer array
// already uses one level, so the last inner opening bracket, at 6 + maxJsonNesting - 1, is the one
// too deep. Surplus closing brackets must not push the depth below zero, or the three in the last
// row would allow three extra levels.
INSTANTIATE_TEST_SUITE_P(
    Rows, JsonNestingTest,
    ::testing::Values(
        NestingCase{"Flat", R"({"a":[1,2],"b":{}})", std::nullopt},
        NestingCase{"ArraysAtTheLimit", arrays(maxJsonNesting), std::nullopt},
        NestingCase{"ArraysOnePastTheLimit", arrays(maxJsonNesting + 1), maxJsonNesting},
        NestingCase{"ObjectsOnePastTheLimit",
                    [] {
                      std::string text;
                      // Runs maxJsonNesting + 1 times. Each opening is five characters long, so
                      // the last one starts at 5 * maxJsonNesting.
                      for (std::size_t i = 0; i <= maxJsonNesting; ++i) {
                        text += R"({"a":)";
                      }
                      return text + "1" + std::string(maxJsonNesting + 1, '}');
                    }(),
                    5 * maxJsonNesting},
        NestingCase{"SiblingsDoNotAddUp", "[" + arrays(maxJsonNesting - 1) + "," + arrays(maxJsonNesting - 1) + "]",
                    std::nullopt},
        NestingCase{"BracketsInStringsDoNotCount", "[\"" + std::string(100, '[') + "\"]", std::nullopt},
        NestingCase{"EscapedQuoteKeepsTheString", "[\"\\\"" + std::string(100, '{') + "\"]", std::nullopt},
        NestingCase{"EscapedBackslashEndsTheString", "[\"\\\\\"," + arrays(maxJsonNesting) + "]", 5 + maxJsonNesting},
        NestingCase{"UnmatchedClosersBuyNoDepth", "]]]" + arrays(maxJsonNesting + 1), 3 + maxJsonNesting}),
    [](const auto& info) { return std::string{info.param.name}; });

TEST(BoundedJsonTest, TooDeepIsAParseErrorOrDiscarded) {
  const auto deep = R"({"":)" + arrays(30'000) + "}";
  try {
    (void)parseBoundedJson(deep, true);
    ADD_FAILURE() << "no parse error";
  } catch (const nlohmann::json::parse_error& error) {
    EXPECT_NE(std::string(error.what()).find("JSON nested deeper than 32 levels"), std::string::npos) << error.what();
  }
  // With false as the second argument the same text yields a discarded value instead of an
  // exception.
  EXPECT_TRUE(parseBoundedJson(deep, false).is_discarded());

  const auto at_limit = parseBoundedJson(arrays(maxJsonNesting), false);
  ASSERT_TRUE(at_limit.is_array());
  EXPECT_EQ(at_limit.dump(), arrays(maxJsonNesting));
}

// Every text reader of the library refuses such a text with a message and keeps its target.
TEST(BoundedJsonTest, LibraryReadersRefuseDeepTexts) {
  const auto deep = R"({"initial":{"topology":)" + arrays(30'000) + "}}";
  std::string error;
  PersistedDisplayState state;
  // A marker value: if the reader touched its target before refusing the text, this name would be
  // lost.
  state.modified.original_primary_device = "kept";
  EXPECT_FALSE(fromJson(deep, state, &error));
  EXPECT_NE(error.find("JSON nested deeper than 32 levels"), std::string::npos) << error;
  EXPECT_EQ(state.modified.original_primary_device, "kept");

  SingleDisplayConfiguration config;
  EXPECT_FALSE(fromJson(R"({"":)" + arrays(30'000) + "}", config, &error));
  EXPECT_NE(error.find("JSON nested deeper than 32 levels"), std::string::npos) << error;
}

}  // namespace
}  // namespace velkor
