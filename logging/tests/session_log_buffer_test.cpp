/*
 * Drives session_log_stream directly, without init or a sink, and checks the files it leaves in a
 * scratch folder. Text goes to "app-1.log" until that file holds the cap; the next byte moves it
 * to a numbered part and starts a new current file. Each file begins with its own byte order mark,
 * which doesn't count towards the cap. Where a test ends the stream's block before reading, the
 * files are compared in their final, closed state.
 */
#include "logging/session_log_buffer.h"

#include "logging/tests/test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace logging::detail {
namespace {

using logging::testing::byte_order_mark;
using logging::testing::read_file;
using logging::testing::TempFolder;

// Counts text only: a full file is this size plus the mark.
constexpr std::size_t cap = logging::testing::session_part_bytes;

// Numbers grow with each rotation, so part 1 holds the oldest text.
std::filesystem::path part_path(const TempFolder& folder, std::uint64_t number) {
  return folder / ("app-1.log." + std::to_string(number));
}

struct SplitCase {
  const char* name;
  std::size_t first_write;
  std::size_t second_write;
  std::optional<std::size_t> part_one_text;  // none: no rotation yet
  // Bytes of text expected in the current file, without its mark.
  std::size_t current_text;
  friend void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }
};

class LoggingSessionSplit : public ::testing::TestWithParam<SplitCase> {};

TEST_P(LoggingSessionSplit, FillsEachFileToExactlyTheCap) {
  const auto& c = GetParam();
  TempFolder folder;
  {
    session_log_stream stream(folder.path(), "app-1");
    // Two letters are used so that a byte on the wrong side of the split changes the comparison.
    stream << std::string(c.first_write, 'a') << std::string(c.second_write, 'b') << std::flush;
    ASSERT_TRUE(stream.good());
  }
  const std::string all = std::string(c.first_write, 'a') + std::string(c.second_write, 'b');
  const std::string current = read_file(folder / "app-1.log");
  if (c.part_one_text) {
    const std::string part = read_file(part_path(folder, 1));
    ASSERT_EQ(part.size(), byte_order_mark.size() + *c.part_one_text);
    // In the first case the part holds cap - 10 times "a" and 10 times "b", and the other 20 "b"
    // go to the current file. A split may therefore fall in the middle of a record.
    EXPECT_EQ(part, byte_order_mark + all.substr(0, *c.part_one_text));
    EXPECT_EQ(current, byte_order_mark + all.substr(*c.part_one_text));
  } else {
    EXPECT_FALSE(std::filesystem::exists(part_path(folder, 1)));
    EXPECT_EQ(current, byte_order_mark + all);
  }
  EXPECT_EQ(current.size(), byte_order_mark.size() + c.current_text);
}

// Cases two and three belong together: reaching the cap doesn't rotate yet, and a single further
// byte does. No empty current file is left behind when logging stops exactly at the cap.
INSTANTIATE_TEST_SUITE_P(
    Cap, LoggingSessionSplit,
    ::testing::Values(SplitCase{"record_crossing_the_cap_is_split", cap - 10, 30, cap, 20},
                      SplitCase{"file_filled_exactly_is_not_rotated_yet", cap - 10, 10, std::nullopt, cap},
                      SplitCase{"write_after_a_full_file_rotates_first", cap, 1, cap, 1},
                      SplitCase{"small_writes_stay_in_the_current_file", 100, 200, std::nullopt, 300}),
    [](const auto& info) { return std::string(info.param.name); });

struct RotationCase {
  const char* name;
  std::uint64_t rotations;
  // The lowest part number that must still exist; lower ones must have been removed.
  std::uint64_t first_kept_part;
  friend void PrintTo(const RotationCase& c, std::ostream* os) { *os << c.name; }
};

class LoggingSessionRotation : public ::testing::TestWithParam<RotationCase> {};

TEST_P(LoggingSessionRotation, KeepsTheLastTenPartsInOrder) {
  const auto& c = GetParam();
  TempFolder folder;
  {
    session_log_stream stream(folder.path(), "app-1");
    // Chunk k fills the file that becomes part k + 1, so each part shows where its text came from.
    for (std::uint64_t k = 0; k < c.rotations; ++k) {
      stream << std::string(cap, static_cast<char>('a' + k));
    }
    // Filling a file doesn't rotate it, so this short text is what turns the last chunk into a
    // part.
    stream << "tail" << std::flush;
    ASSERT_TRUE(stream.good());
  }
  for (std::uint64_t n = 1; n <= c.rotations; ++n) {
    const auto part = part_path(folder, n);
    if (n < c.first_kept_part) {
      EXPECT_FALSE(std::filesystem::exists(part)) << "part " << n;
      continue;
    }
    ASSERT_TRUE(std::filesystem::exists(part)) << "part " << n;
    const std::string text = read_file(part);
    ASSERT_EQ(text.size(), byte_order_mark.size() + cap) << "part " << n;
    EXPECT_EQ(text.substr(0, 3), byte_order_mark);
    // Part n holds chunk n - 1, so part 3 starts with "c". Parts must keep their number when older
    // ones are removed.
    EXPECT_EQ(text[3], static_cast<char>('a' + n - 1)) << "part " << n;
  }
  EXPECT_FALSE(std::filesystem::exists(part_path(folder, c.rotations + 1)));
  EXPECT_EQ(read_file(folder / "app-1.log"), byte_order_mark + "tail");
}

// At most ten parts stay, so 12 rotations leave 12 - 10 + 1 = 3 as the first one kept.
INSTANTIATE_TEST_SUITE_P(Parts, LoggingSessionRotation,
                         ::testing::Values(RotationCase{"first_rotation_makes_part_1", 1, 1},
                                           RotationCase{"ten_rotations_keep_all", 10, 1},
                                           RotationCase{"eleventh_removes_part_1", 11, 2},
                                           RotationCase{"twelfth_keeps_parts_3_to_12", 12, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LoggingSessionBuffer, StartsTheCurrentFileWithTheMarkAndFlushesOnSync) {
  TempFolder folder;
  session_log_stream stream(folder.path(), "app-1");
  EXPECT_EQ(stream.current_path(), folder / "app-1.log");
  // The mark is already on disk before anything is written or flushed.
  EXPECT_EQ(read_file(folder / "app-1.log"), byte_order_mark);
  stream.write("line one", 8);
  stream.put('\n');
  stream.flush();
  EXPECT_TRUE(stream.good());
  EXPECT_EQ(read_file(folder / "app-1.log"), byte_order_mark + "line one\n");
}

TEST(LoggingSessionBuffer, FolderThatCannotHoldTheFileFailsTheStream) {
  TempFolder folder;
  // The stream doesn't create its folder. The failure shows in the stream state instead of as an
  // exception from the constructor.
  session_log_stream stream(folder / "missing", "app-1");
  stream << "lost" << std::flush;
  EXPECT_FALSE(stream.good());
  EXPECT_FALSE(std::filesystem::exists(folder / "missing"));
}

TEST(LoggingSessionBuffer, KeepsTheTextWhenThePartCannotBeMade) {
  TempFolder folder;
  // A non-empty folder at the part's name defeats removal, rename and copy alike.
  std::filesystem::create_directories(part_path(folder, 1));
  logging::testing::write_file(part_path(folder, 1) / "keep", "x");
  {
    session_log_stream stream(folder.path(), "app-1");
    // "more" calls for a rotation that can't be done. The current file then grows past the cap,
    // because keeping the text matters more than the size.
    stream << std::string(cap, 'a') << "more" << std::flush;
    ASSERT_TRUE(stream.good());
  }
  EXPECT_EQ(read_file(folder / "app-1.log"), byte_order_mark + std::string(cap, 'a') + "more");
  EXPECT_EQ(read_file(part_path(folder, 1) / "keep"), "x");
}

}  // namespace
}  // namespace logging::detail
