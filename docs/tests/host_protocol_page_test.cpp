// docs/host-protocol.md against the code: every fenced example goes through the helpers' own
// encoders and decoders, every checked table is compared with the constants it names, and an
// example or table that no check knows fails.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "docs/tests/page_checks.h"
#include "docs/tests/page_reader.h"

namespace docs_check {
namespace {

using ::testing::IsEmpty;

std::string page_text() {
  std::ifstream in(TOLVANE_HOST_PROTOCOL_PAGE, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

const Page& page() {
  static const Page read = read_page(page_text());
  return read;
}

// "control-frame" becomes "control_frame_2" for the second one on the page.
template <typename Item>
std::vector<std::string> row_names(const std::vector<Item>& items, std::string Item::*name) {
  std::map<std::string, int> seen;
  std::vector<std::string> names;
  for (const auto& item : items) {
    std::string text = item.*name;
    for (auto& c : text) {
      if (!std::isalnum(static_cast<unsigned char>(c))) {
        c = '_';
      }
    }
    names.push_back((text.empty() ? std::string("untagged") : text) + "_" + std::to_string(++seen[item.*name]));
  }
  return names;
}

TEST(HostProtocolPage, IsReadWholeAndHoldsEveryKindOfExampleAndEveryCheckedTable) {
  ASSERT_FALSE(page_text().empty()) << "cannot read " << TOLVANE_HOST_PROTOCOL_PAGE;
  EXPECT_THAT(page().problems, IsEmpty());
  EXPECT_THAT(missing_from(page()), IsEmpty());
}

class PageExample : public ::testing::TestWithParam<std::size_t> {};

TEST_P(PageExample, AgreesWithTheCode) {
  const auto& example = page().examples.at(GetParam());
  EXPECT_THAT(check_example(example), IsEmpty()) << "the " << example.kind << " example at line " << example.line;
}

INSTANTIATE_TEST_SUITE_P(Page, PageExample, ::testing::Range<std::size_t>(0, page().examples.size()),
                         [](const auto& info) { return row_names(page().examples, &Example::kind).at(info.param); });

class PageTable : public ::testing::TestWithParam<std::size_t> {};

TEST_P(PageTable, AgreesWithTheCode) {
  const auto& table = page().tables.at(GetParam());
  EXPECT_THAT(check_table(table), IsEmpty()) << "the table " << table.name << " at line " << table.line;
}

INSTANTIATE_TEST_SUITE_P(Page, PageTable, ::testing::Range<std::size_t>(0, page().tables.size()),
                         [](const auto& info) { return row_names(page().tables, &CheckedTable::name).at(info.param); });

// The checks themselves: an example or table they cannot vouch for must fail, never pass unseen.
struct Broken {
  std::string name;
  std::string page;
};

class BrokenPage : public ::testing::TestWithParam<Broken> {};

TEST_P(BrokenPage, FailsItsCheck) {
  const auto read = read_page(GetParam().page);
  std::vector<std::string> problems = read.problems;
  for (const auto& example : read.examples) {
    const auto found = check_example(example);
    problems.insert(problems.end(), found.begin(), found.end());
  }
  for (const auto& table : read.tables) {
    const auto found = check_table(table);
    problems.insert(problems.end(), found.begin(), found.end());
  }
  EXPECT_THAT(problems, ::testing::Not(IsEmpty()));
}

INSTANTIATE_TEST_SUITE_P(
    Examples, BrokenPage,
    ::testing::Values(
        Broken{"UnknownKind", "```mystery\nwire: 01\n```\n"}, Broken{"Untagged", "```\n01 00 00 00 fe\n```\n"},
        Broken{"NeverClosed", "```handshake-ack\nwire: 02\n"},
        Broken{"UnknownField", "```handshake-ack\nwire: 02\nnote: the ack\n```\n"},
        Broken{"WrongAck", "```handshake-ack\nwire: 03\n```\n"},
        Broken{"FrameLengthOffByOne", "```control-frame\ntype: Heartbeat\nlayout: plain\nwire: 02 00 00 00 fe\n```\n"},
        Broken{"UnknownMessageType", "```control-frame\ntype: Ping\nlayout: plain\nwire: 01 00 00 00 fe\n```\n"},
        Broken{"LayoutMismatch",
               "```control-frame\ntype: Heartbeat\nlayout: length-prefixed\nwire: 01 00 00 00 fe\n```\n"},
        Broken{"ReplyTextMissing", "```apply-result\nsuccess: 0\ntext: Bad\nwire: 02 00 00 00 06 00\n```\n"},
        Broken{"FramesThatAreNotThere", "```frame-stream\nwire: 7d 00 00 00 01 00 00 00 fe\nframes: fe\n```\n"},
        Broken{"SnapshotWithATrailingSpace",
               "```snapshot-file\n{\n  \"topology\": [[\"{a}\"]],\n  \"modes\": {\n    \"{a}\": { \"w\": 1, \"h\": 1, "
               "\"num\": 60, \"den\": 1 } \n  },\n  \"hdr\": {\n  },\n  \"primary\": \"{a}\"\n}\n```\n"},
        Broken{"ApplyKeysNotTaken",
               "```apply-payload\n{\"wa_hdr_toggle\": 1, \"tolvane_topology\": [[\"{a}\"]]}\n\nreader: refuses\ntaken: "
               "tolvane_topology\n```\n"},
        Broken{"ApplyReaderRefuses",
               "```apply-payload\n{\"device_id\": \"{a}\"}\n\nreader: accepts\ntaken: none\n```\n"},
        Broken{"ConfigDataOfWrongSize",
               "```config-data\nhdr: 0\nlog_level: 2\ndisplay_name:\nadapter_luid: 0:0\nwire: "
               "00 00 00 00\n```\n"},
        Broken{"FrameReadyTypeWrong",
               "```frame-ready-message\nsystem_relative_time: 0\nwire: 02 00 00 00 00 00 00 00 00\n```\n"},
        Broken{"UnknownTable", "<!-- checked: colours -->\n| a | b |\n|---|---|\n| 1 | 2 |\n"},
        Broken{"MarkerWithoutTable", "<!-- checked: names -->\ntext\n"},
        Broken{"TimingRowNobodyChecks",
               "<!-- checked: display-timings -->\n| what | time |\n|---|---|\n| coffee | 5 s |\n"},
        Broken{"WrongFateOfALength",
               "<!-- checked: frame-lengths -->\n| b | n | fate |\n|---|---|---|\n| `01 00 01 00` | 65537 | delivered "
               "|\n"},
        Broken{"ApplyConfigurationMisread",
               "```apply-payload\n{\"device_id\": \"{A}\", \"device_prep\": \"VerifyOnly\", \"resolution\": null, "
               "\"refresh_rate\": null, \"hdr_state\": null}\n\nreader: accepts\ntaken: none\nconfiguration: "
               "{\"device_id\":\"{A}\",\"device_prep\":\"VerifyOnly\",\"hdr_state\":null,\"refresh_rate\":null,"
               "\"resolution\":null}\n```\n"},
        Broken{"DisplayExitCodeMissing",
               "<!-- checked: display-exit-codes -->\n| code | name | when |\n|---|---|---|\n| 0 | `ended` | done "
               "|\n"},
        Broken{"ExitCodeMissing",
               "<!-- checked: capture-exit-codes -->\n| code | name | when |\n|---|---|---|\n| 0 | `ok` | done |\n"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace docs_check
