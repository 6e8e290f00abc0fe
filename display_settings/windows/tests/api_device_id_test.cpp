// Device ids are stored in snapshot files and sent by the host, so they are checked against
// values computed apart from this code: SHA-1 over 16 zero bytes and the name, in Python
// (uuid.UUID(bytes=hashlib.sha1(b'\0' * 16 + name).digest()[:16], version=5)).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "display_settings/windows/api_device_id.h"

namespace velkor::device_id {
namespace {

// Far shorter than a real 128-byte EDID block, which is enough because these tests only need the
// bytes to reach the name unchanged.
const std::vector<std::uint8_t> kEdid{0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x10, 0xAC, 0x12, 0x34};

// The instance id as SetupAPI sizes it: its NUL is part of it.
const std::u16string kInstanceId{u"DISPLAY\\ABC1234\\5&1a2b3c4d&0&UID4352", 37};

// `name_bytes` leaves out the 16 zero bytes that are hashed in front of it; the expected id
// already accounts for them.
struct IdVector {
  const char* name;
  std::vector<std::uint8_t> name_bytes;
  const char* expected_id;
};

class DeviceIdVectors : public ::testing::TestWithParam<IdVector> {};

TEST_P(DeviceIdVectors, MatchIndependentlyComputedIds) {
  EXPECT_EQ(nameBasedDeviceId(GetParam().name_bytes), GetParam().expected_id);
}

// Takes the characters without a terminator, so "example.com" gives 11 bytes.
std::vector<std::uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

// An empty `edid` is a valid input: the name then consists of the instance id text alone.
std::vector<std::uint8_t> withInstanceId(std::vector<std::uint8_t> edid, std::u16string_view stable) {
  return edidAndInstanceIdName(edid, stable);
}

// The length 35 takes in the literal's NUL after 34 characters. The row without a length stops
// before the NUL, so its name is two bytes shorter and its id differs. The two device path rows
// differ only in letter case and must give different ids, so folding the case would change ids
// already stored.
INSTANTIATE_TEST_SUITE_P(
    Table, DeviceIdVectors,
    ::testing::Values(
        IdVector{"PlainName", bytesOf("example.com"), "{5e7c9a9e-d31d-5f7a-8599-b72f466a0cae}"},
        IdVector{"EdidAndStableInstanceId",
                 withInstanceId(kEdid, std::u16string_view{u"DISPLAY\\ABC1234\\5&1a2b3c4d&UID4352", 35}),
                 "{27d9ef1f-eabb-50f2-b892-b710c8c6d3cd}"},
        IdVector{"StableInstanceIdWithoutEdid",
                 withInstanceId({}, std::u16string_view{u"DISPLAY\\ABC1234\\5&1a2b3c4d&UID4352", 35}),
                 "{117a6fcd-758e-58a5-9e09-d8f4cbcff822}"},
        IdVector{"InstanceIdWithoutItsNul", withInstanceId(kEdid, u"DISPLAY\\ABC1234\\5&1a2b3c4d&UID4352"),
                 "{fc2365d6-f8e4-540d-b4a5-301f2a9ce64b}"},
        IdVector{"DevicePath",
                 utf16LeBytes(u"\\\\?\\DISPLAY#Default_Monitor#0000&0000#{e6f07b5f-ee97-4a90-b076-33f57bf4eaa7}"),
                 "{ce58dc99-bfba-51a8-a430-f8d9fc7ee803}"},
        IdVector{"DevicePathInUpperCase",
                 utf16LeBytes(u"\\\\?\\DISPLAY#DEFAULT_MONITOR#0000&0000#{E6F07B5F-EE97-4A90-B076-33F57BF4EAA7}"),
                 "{7285f530-ed6e-5c20-b3a3-fa36412ebd2e}"},
        IdVector{"DevicePathBeyondAscii", utf16LeBytes(u"\\\\?\\DISPLAY#\u00e9cran#1"),
                 "{8b7f9906-b292-5573-99fe-a9cde0d633fb}"}),
    [](const auto& info) { return std::string{info.param.name}; });

TEST(DeviceIdName, InstanceIdPiecesFollowTheEdidAndEndWithTheNul) {
  // Of the 37 units, the two of "0&" are dropped and the NUL at the end is kept, which leaves 35.
  const auto stable = stableInstanceId(kInstanceId);
  ASSERT_EQ(stable.status, InstanceIdSplit::Ok);
  const auto name = edidAndInstanceIdName(kEdid, stable.text);

  const std::u16string expected_text{u"DISPLAY\\ABC1234\\5&1a2b3c4d&UID4352", 35};
  // 12 EDID bytes and 35 units of two bytes each make 82.
  ASSERT_EQ(name.size(), kEdid.size() + expected_text.size() * 2);
  EXPECT_TRUE(std::equal(kEdid.begin(), kEdid.end(), name.begin()));
  // The text starts right after the EDID with no separator, each unit as its low byte and then its
  // high byte.
  EXPECT_EQ(name[kEdid.size()], 'D');
  EXPECT_EQ(name[kEdid.size() + 1], 0x00);
  // The last two bytes are the NUL as a UTF-16 unit. Losing it would change every id made from an
  // instance id.
  EXPECT_EQ(name[name.size() - 2], 0x00);
  EXPECT_EQ(name[name.size() - 1], 0x00);
  // The same id as in the table, so the text cut out by stableInstanceId and the one written by
  // hand there lead to the same name.
  EXPECT_EQ(nameBasedDeviceId(name), "{27d9ef1f-eabb-50f2-b892-b710c8c6d3cd}");
}

TEST(DeviceIdName, Utf16LittleEndianPutsTheLowByteFirst) {
  // The euro sign U+20AC becomes AC 20, and each character here takes one unit, ASCII or not.
  EXPECT_EQ(utf16LeBytes(u"A\u00e9\u20ac"), (std::vector<std::uint8_t>{0x41, 0x00, 0xE9, 0x00, 0xAC, 0x20}));
}

// `stable` is compared for failing rows as well, so a failed split has to return an empty text.
struct SplitRow {
  const char* name;
  std::u16string instance_id;
  InstanceIdSplit status;
  std::u16string stable;
};

class InstanceIdSplitting : public ::testing::TestWithParam<SplitRow> {};

TEST_P(InstanceIdSplitting, DropsThePieceBetweenTheSecondAndThirdAmpersand) {
  const auto result = stableInstanceId(GetParam().instance_id);
  EXPECT_EQ(result.status, GetParam().status);
  EXPECT_EQ(result.text, GetParam().stable);
}

// "A&B&C&D" loses "C" and one ampersand, giving "A&B&D"; whatever follows the third ampersand is
// kept whole, further ampersands included. Three ampersands around empty pieces still split and
// leave two. With exactly two there is no third to end the piece, hence NoSemiStablePart; with
// fewer than two the result is NoStablePart.
INSTANTIATE_TEST_SUITE_P(
    Table, InstanceIdSplitting,
    ::testing::Values(SplitRow{"Monitor", kInstanceId, InstanceIdSplit::Ok,
                               std::u16string{u"DISPLAY\\ABC1234\\5&1a2b3c4d&UID4352", 35}},
                      SplitRow{"FourPieces", u"A&B&C&D", InstanceIdSplit::Ok, u"A&B&D"},
                      SplitRow{"MoreAmpersandsStayAfterTheThird", u"A&B&C&D&E", InstanceIdSplit::Ok, u"A&B&D&E"},
                      SplitRow{"EmptyPieces", u"&&&", InstanceIdSplit::Ok, u"&&"},
                      SplitRow{"TwoAmpersands", u"A&B&C", InstanceIdSplit::NoSemiStablePart, u""},
                      SplitRow{"OneAmpersand", u"A&B", InstanceIdSplit::NoStablePart, u""},
                      SplitRow{"NoAmpersand", u"DISPLAY\\DEFAULT_MONITOR", InstanceIdSplit::NoStablePart, u""},
                      SplitRow{"Empty", u"", InstanceIdSplit::NoStablePart, u""}),
    [](const auto& info) { return std::string{info.param.name}; });

TEST(DeviceIdText, IsBracedLowerCaseVersionFiveWithTheRfcVariant) {
  // The empty name is included because it still has a well-formed id: the hash then covers the 16
  // zero bytes alone.
  for (const auto& name : {bytesOf(""), bytesOf("a"), kEdid, utf16LeBytes(u"\\\\?\\X")}) {
    const std::string id = nameBasedDeviceId(name);
    // 36 characters of UUID text and two braces. This stops the test on a shorter id, since the
    // checks below index up to position 24.
    ASSERT_EQ(id.size(), 38u) << id;
    EXPECT_EQ(id.front(), '{');
    EXPECT_EQ(id.back(), '}');
    // The opening brace shifts every position by one: eight digits, a hyphen, four digits and a
    // hyphen fill 1 to 14, so the version digit is at 15.
    EXPECT_EQ(id[15], '5') << id;
    // The variant fixes the top two bits of this digit to 10, which leaves only 8, 9, a and b.
    EXPECT_NE(std::string{"89ab"}.find(id[20]), std::string::npos) << id;
    for (const std::size_t hyphen : {9u, 14u, 19u, 24u}) {
      EXPECT_EQ(id[hyphen], '-') << id;
    }
    EXPECT_EQ(id.find_first_of("ABCDEF"), std::string::npos) << id;
  }
}

TEST(DeviceIdText, NameBytesDumpAsUpperCaseHexPairs) {
  // Spaces stand only between pairs, so an empty name gives the bare brackets.
  EXPECT_EQ(formatNameBytes({}), "[]");
  EXPECT_EQ(formatNameBytes({0x00, 0x0A, 0xFF}), "[0x00 0x0A 0xFF]");
}

}  // namespace
}  // namespace velkor::device_id
