// Rotation when another process holds the current file open without delete sharing, as a log
// viewer or a virus scanner may: Windows refuses the rename, and the copy keeps the full part.

#include "logging/session_log_buffer.h"

#include "logging/tests/test_support.h"
#include "win32/owners.h"

#include <gtest/gtest.h>

#include <windows.h>

namespace logging::detail {
namespace {

using namespace logging::testing;

constexpr std::size_t cap = session_part_bytes;

TEST(LoggingSessionRotationHeldFile, CopiesTheFullPartWhenTheRenameIsRefused) {
  TempFolder folder;
  const auto current = folder / "app-1.log";
  const auto part = folder / "app-1.log.1";
  {
    session_log_stream stream(folder.path(), "app-1");
    stream << std::string(cap, 'a') << std::flush;
    // Readers and writers are let in; a rename or delete is not.
    win32::UniqueHandle viewer(CreateFileW(current.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(viewer);
    const auto moved = folder / "moved.log";
    ASSERT_FALSE(MoveFileExW(current.c_str(), moved.c_str(), MOVEFILE_REPLACE_EXISTING))
        << "the rename must be refused";

    stream << "tail" << std::flush;
    ASSERT_TRUE(stream.good());
  }
  ASSERT_TRUE(std::filesystem::exists(part));
  EXPECT_EQ(read_file(part), byte_order_mark + std::string(cap, 'a'));
  EXPECT_EQ(read_file(current), byte_order_mark + "tail");
}

}  // namespace
}  // namespace logging::detail
