/*
 * Checks the JSON form of the persisted display state, the order in which read errors surface, its
 * equality and its test for recorded changes. One fixture, twoDisplayState(), feeds the writing,
 * reading and equality tests, and kTwoDisplayText is its exact text, so a change to either needs
 * the matching change in the other. The tables run through value-parameterized suites, where the
 * row's name becomes the suffix of the test name and so must be unique within its table and free
 * of spaces and punctuation.
 */
#include <gtest/gtest.h>

#include <string>

#include "display_settings/types/json.h"
#include "display_settings/types/persisted_state.h"

namespace velkor {
namespace {

// Two extended displays; the second was made primary, a mode and an HDR state were changed.
PersistedDisplayState twoDisplayState() {
  PersistedDisplayState state;
  state.initial.topology = {{"DEVICE_1"}, {"DEVICE_2"}};
  state.initial.primary_devices = {"DEVICE_1"};
  state.modified.topology = {{"DEVICE_1"}, {"DEVICE_2"}};
  // DEVICE_2 is given first although the expected text lists DEVICE_1 first, so the byte
  // comparison also shows that the output order does not follow the order of insertion. The rate
  // 144000/1000 has to reach the text unreduced.
  state.modified.original_modes = {{"DEVICE_2", {{3840, 2160}, {60, 1}}}, {"DEVICE_1", {{2560, 1440}, {144000, 1000}}}};
  // The entry without a value must keep its key and be written as null, not left out.
  state.modified.original_hdr_states = {{"DEVICE_2", HdrState::Disabled}, {"DEVICE_1", std::nullopt}};
  state.modified.original_primary_device = "DEVICE_1";
  return state;
}

// Keys stand in alphabetical order at each level, as in "denominator" before "numerator", with two
// spaces per level and no line break at the end. The comparison is byte for byte, so reformatting
// this literal breaks the test.
constexpr const char* kTwoDisplayText = R"({
  "initial": {
    "primary_devices": [
      "DEVICE_1"
    ],
    "topology": [
      [
        "DEVICE_1"
      ],
      [
        "DEVICE_2"
      ]
    ]
  },
  "modified": {
    "original_hdr_states": {
      "DEVICE_1": null,
      "DEVICE_2": "Disabled"
    },
    "original_modes": {
      "DEVICE_1": {
        "refresh_rate": {
          "denominator": 1000,
          "numerator": 144000
        },
        "resolution": {
          "height": 1440,
          "width": 2560
        }
      },
      "DEVICE_2": {
        "refresh_rate": {
          "denominator": 1,
          "numerator": 60
        },
        "resolution": {
          "height": 2160,
          "width": 3840
        }
      }
    },
    "original_primary_device": "DEVICE_1",
    "topology": [
      [
        "DEVICE_1"
      ],
      [
        "DEVICE_2"
      ]
    ]
  }
})";

// Empty containers stay on one line as [] or {} even with indentation on, and an unset primary
// device is an empty string, not null.
constexpr const char* kDefaultText = R"({
  "initial": {
    "primary_devices": [],
    "topology": []
  },
  "modified": {
    "original_hdr_states": {},
    "original_modes": {},
    "original_primary_device": "",
    "topology": []
  }
})";

TEST(PersistedStateTextTest, StoredFormIsByteExact) {
  // Starts as false, so the check below proves that toJson() sets it. The pointer may also be left
  // out, as the default-state call does.
  bool success = false;
  EXPECT_EQ(toJson(twoDisplayState(), 2U, &success), kTwoDisplayText);
  EXPECT_TRUE(success);
  EXPECT_EQ(toJson(PersistedDisplayState{}, 2U), kDefaultText);
}

TEST(PersistedStateTextTest, StoredTextReadsBackEqual) {
  for (const auto& state : {twoDisplayState(), PersistedDisplayState{}}) {
    PersistedDisplayState read_back;
    // Seeds the target with an old value: the default state has an empty primary device, so the
    // comparison fails unless reading overwrites the member.
    read_back.modified.original_primary_device = "stale";
    std::string error;
    ASSERT_TRUE(fromJson(toJson(state, 2U), read_back, &error)) << error;
    EXPECT_EQ(read_back, state);
  }
}

TEST(PersistedStateTextTest, AbsentHdrStateReadsBackAbsent) {
  PersistedDisplayState read_back;
  ASSERT_TRUE(fromJson(kTwoDisplayText, read_back));
  // A key without a value differs from a missing key. The key is asserted first because at()
  // throws on a missing one.
  ASSERT_EQ(read_back.modified.original_hdr_states.count("DEVICE_1"), 1U);
  EXPECT_FALSE(read_back.modified.original_hdr_states.at("DEVICE_1").has_value());
  EXPECT_EQ(read_back.modified.original_hdr_states.at("DEVICE_2"), HdrState::Disabled);
}

// One input text and the outcome expected of reading it.
struct ReadCase {
  const char* name;
  const char* text;
  const char* message;  // empty: the read succeeds
};

class PersistedStateReadTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(PersistedStateReadTest, FirstErrorInReadOrderIsReported) {
  const auto& row = GetParam();
  // The target starts filled, so a failing row can show that a failed read leaves it as it was,
  // with no half-read members.
  PersistedDisplayState target = twoDisplayState();
  std::string error;
  const bool read = fromJson(row.text, target, &error);
  // The message is a C string, so it is wrapped to test its content and not its pointer.
  if (std::string{row.message}.empty()) {
    EXPECT_TRUE(read) << error;
    EXPECT_TRUE(error.empty());
  } else {
    EXPECT_FALSE(read);
    // The whole text is compared, including the wording that comes from the JSON library, so a
    // library update that rewords its exceptions fails here.
    EXPECT_EQ(error, row.message);
    EXPECT_EQ(target, twoDisplayState());
  }
}

// Several rows hold more than one fault, and the expected message shows which is met first. In
// TopologyNotArray both members of "initial" have the wrong type, yet the message names the
// object, so the topology is read before the primary devices. HdrStatesNotObject likewise has a
// null primary device that must not be reported before the HDR states. Adding a fault to a row, or
// reordering the reads, can therefore change the expected text. ExtraMembersIgnored also shows
// that unknown keys and a repeated primary device are accepted.
INSTANTIATE_TEST_SUITE_P(
    Rows, PersistedStateReadTest,
    ::testing::Values(
        ReadCase{"NoModified", R"({"initial":{"topology":[],"primary_devices":[]}})",
                 "[json.exception.out_of_range.403] key 'modified' not found"},
        ReadCase{"InitialBeforeModified", R"({"x":1})", "[json.exception.out_of_range.403] key 'initial' not found"},
        ReadCase{"InitialIsArray", R"({"initial":[],"modified":{}})",
                 "[json.exception.type_error.304] cannot use at() with array"},
        ReadCase{"TopologyNotArray", R"({"initial":{"topology":{},"primary_devices":"x"},"modified":{}})",
                 "[json.exception.type_error.302] type must be array, but is object"},
        ReadCase{"IdNotString", R"({"initial":{"topology":[[1]],"primary_devices":[]},"modified":{}})",
                 "[json.exception.type_error.302] type must be string, but is number"},
        ReadCase{"PrimaryDevicesNotArray", R"({"initial":{"topology":[],"primary_devices":"DEVICE_1"},"modified":{}})",
                 "[json.exception.type_error.302] type must be array, but is string"},
        ReadCase{"ModesNotObject",
                 R"({"initial":{"topology":[],"primary_devices":[]},"modified":{"topology":[],"original_modes":[],)"
                 R"("original_hdr_states":[],"original_primary_device":null}})",
                 "[json.exception.type_error.302] type must be object, but is array"},
        ReadCase{"HdrStatesNotObject",
                 R"({"initial":{"topology":[],"primary_devices":[]},"modified":{"topology":[],"original_modes":{},)"
                 R"("original_hdr_states":[],"original_primary_device":null}})",
                 "[json.exception.type_error.302] type must be object, but is array"},
        ReadCase{"HdrStateUnknownText",
                 R"({"initial":{"topology":[],"primary_devices":[]},"modified":{"topology":[],"original_modes":{},)"
                 R"("original_hdr_states":{"A":"enabled"},"original_primary_device":""}})",
                 "HdrState is missing enum mapping!"},
        ReadCase{"PrimaryDeviceNull",
                 R"({"initial":{"topology":[],"primary_devices":[]},"modified":{"topology":[],"original_modes":{},)"
                 R"("original_hdr_states":{},"original_primary_device":null}})",
                 "[json.exception.type_error.302] type must be string, but is null"},
        ReadCase{"ModeWidthNegative",
                 R"({"initial":{"topology":[],"primary_devices":[]},"modified":{"topology":[],"original_modes":)"
                 R"({"A":{"resolution":{"width":-1,"height":1},"refresh_rate":{"numerator":60,"denominator":1}}},)"
                 R"("original_hdr_states":{},"original_primary_device":""}})",
                 "Value -1 of key 'width' is out of range for an unsigned 32-bit number!"},
        ReadCase{
            "ExtraMembersIgnored",
            R"({"version":3,"initial":{"topology":[],"primary_devices":["A","A"],"x":0},"modified":{"topology":[],)"
            R"("original_modes":{},"original_hdr_states":{},"original_primary_device":"","y":[]}})",
            ""}),
    [](const auto& info) { return std::string{info.param.name}; });

// One edit to the fixture that must make it unequal. The edit is a plain function pointer, so the
// lambdas in the table cannot capture anything.
struct MutationCase {
  const char* name;
  void (*mutate)(PersistedDisplayState&);
};

class PersistedStateEqualityTest : public ::testing::TestWithParam<MutationCase> {};

TEST_P(PersistedStateEqualityTest, OrderSensitiveMemberByMember) {
  PersistedDisplayState changed = twoDisplayState();
  GetParam().mutate(changed);
  EXPECT_NE(changed, twoDisplayState());
  // Two fresh fixtures must still be equal; without this, a comparison that never finds equality
  // would pass every row.
  EXPECT_EQ(twoDisplayState(), twoDisplayState());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PersistedStateEqualityTest,
    ::testing::Values(
        MutationCase{"GroupsSwapped",
                     [](PersistedDisplayState& s) {
                       // Same groups in another order: the topology is compared as a sequence, not
                       // as a set.
                       s.modified.topology = {{"DEVICE_2"}, {"DEVICE_1"}};
                     }},
        MutationCase{"IdsInGroupSwapped",
                     [](PersistedDisplayState& s) {
                       s.initial.topology = {{"DEVICE_2", "DEVICE_1"}};
                     }},
        MutationCase{"PrimaryDevices", [](PersistedDisplayState& s) { s.initial.primary_devices.insert("DEVICE_2"); }},
        MutationCase{"ModeUnreduced",
                     [](PersistedDisplayState& s) {
                       // 120/2 is the same rate as the fixture's 60/1, but the stored fractions
                       // are compared as written.
                       s.modified.original_modes["DEVICE_2"].refresh_rate = {120, 2};
                     }},
        MutationCase{"AbsentVersusDisabled",
                     [](PersistedDisplayState& s) { s.modified.original_hdr_states["DEVICE_1"] = HdrState::Disabled; }},
        MutationCase{"PrimaryDevice", [](PersistedDisplayState& s) { s.modified.original_primary_device.clear(); }}),
    [](const auto& info) { return std::string{info.param.name}; });

// A modified state and whether it counts as holding changes that were recorded.
struct ChangesCase {
  const char* name;
  ModifiedState state;
  bool recorded;
};

class RecordedChangesTest : public ::testing::TestWithParam<ChangesCase> {};

TEST_P(RecordedChangesTest, TopologyAloneIsNotAChange) {
  EXPECT_EQ(GetParam().state.hasRecordedChanges(), GetParam().recorded);
}

// The braces fill topology, original modes, original HDR states and original primary device, in
// that order. The mere presence of an entry counts: an HDR entry without a value and a
// default-constructed mode both give true, while a topology of two groups alone gives false.
INSTANTIATE_TEST_SUITE_P(
    Rows, RecordedChangesTest,
    ::testing::Values(ChangesCase{"Empty", ModifiedState{}, false},
                      ChangesCase{"TopologyOnly", ModifiedState{{{"A"}, {"B"}}, {}, {}, ""}, false},
                      ChangesCase{"PrimaryOnly", ModifiedState{{}, {}, {}, "A"}, true},
                      ChangesCase{"AbsentHdrEntry", ModifiedState{{}, {}, {{"A", std::nullopt}}, ""}, true},
                      ChangesCase{"ModeEntry", ModifiedState{{}, {{"A", DisplayMode{}}}, {}, ""}, true}),
    [](const auto& info) { return std::string{info.param.name}; });

}  // namespace
}  // namespace velkor
