/*
 * Checks the small file that records whether a restore is still owed. write_restore_record writes
 * one JSON object and read_restore_record turns it into owed, settled or none. The read tests feed
 * it handmade texts; the write tests look at what reads back, at the bytes on disk and at the log.
 */
#include "display_helper/snapshots/restore_record.h"

#include <gtest/gtest.h>

#include <string>

#include "display_helper/snapshots/snapshot_files.h"
#include "display_helper/snapshots/tests/snapshot_test_support.h"

namespace display_helper {
namespace {

using testing::read_file;
using testing::write_file;

struct RecordRow {
  const char* name;
  std::string text;  // empty: no file
  RestoreRecord record;
};

class RestoreRecordReading : public ::testing::TestWithParam<RecordRow> {
 protected:
  logging::testing::TempFolder folder;
};

// Anything that is not the record as the helper writes it reads as no record: the caller then
// keeps what the snapshot files alone tell.
TEST_P(RestoreRecordReading, TellsOwedSettledOrNone) {
  const auto path = folder.path() / "display_restore_owed.json";
  if (!GetParam().text.empty()) {
    write_file(path, GetParam().text);
  }
  EXPECT_EQ(read_restore_record(path), GetParam().record);
}

// The reader demands a sound file, not just a good beginning: the NUL row has 23 bytes of valid
// JSON, a NUL and {} (26 in all, given by length because a plain literal would end at the NUL).
// FarTooLong is valid JSON of 323 characters and fails for its length alone.
INSTANTIATE_TEST_SUITE_P(
    Texts, RestoreRecordReading,
    ::testing::Values(RecordRow{"NoFile", "", RestoreRecord::none},
                      RecordRow{"Owed", "{\"restore_owed\": true}\n", RestoreRecord::owed},
                      RecordRow{"Settled", "{\"restore_owed\": false}", RestoreRecord::settled},
                      RecordRow{"NotJson", "restore_owed", RestoreRecord::none},
                      RecordRow{"NotABoolean", "{\"restore_owed\": \"yes\"}", RestoreRecord::none},
                      RecordRow{"NoKey", "{}", RestoreRecord::none},
                      RecordRow{"NotAnObject", "[true]", RestoreRecord::none},
                      RecordRow{"TextAfterTheObject", "{\"restore_owed\": false} {}", RestoreRecord::none},
                      RecordRow{"TextAfterANul", std::string("{\"restore_owed\": false}\0{}", 26), RestoreRecord::none},
                      RecordRow{"FarTooLong", "{\"restore_owed\": false" + std::string(300, ' ') + "}",
                                RestoreRecord::none}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RestoreRecordWriting, ReplacesTheRecordWholeAndReadsBack) {
  logging::testing::TempFolder folder;
  // The subfolder does not exist yet, so the first write has to create it.
  const auto path = folder.path() / "Tolvane" / "display_restore_owed.json";
  ASSERT_TRUE(write_restore_record(path, true));
  EXPECT_EQ(read_restore_record(path), RestoreRecord::owed);
  ASSERT_TRUE(write_restore_record(path, false));
  EXPECT_EQ(read_restore_record(path), RestoreRecord::settled);
  // The file holds just the second text, and the check below finds no temporary left beside it.
  EXPECT_EQ(read_file(path), "{\"restore_owed\": false}\n");
  EXPECT_FALSE(std::filesystem::exists(path.string() + ".tmp"));
}

TEST(RestoreRecordWriting, AFolderThatIsAFileIsAnErrorNamingTheFolder) {
  logging::testing::TempFolder folder;
  platf::dxgi::testing::LogCapture log;
  const auto blocked = folder.path() / "Tolvane";
  // A plain file takes the folder's name, so the folder cannot be created; the logged error names
  // that folder rather than the record inside it.
  write_file(blocked, "a file where the folder should be");
  EXPECT_FALSE(write_restore_record(blocked / "display_restore_owed.json", true));
  EXPECT_EQ(log.count("4|The restore record cannot be written: the snapshot folder " + path_to_utf8(blocked) +
                      " cannot be written"),
            1u)
      << log.text();
}

}  // namespace
}  // namespace display_helper
