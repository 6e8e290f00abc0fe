/*
 * Checks against the machine's real folders that the state directory sits under roaming app data
 * and, like the temp folder, exists on disk.
 */
#include "display_helper/service/service_loop_startup_win.h"

#include <gtest/gtest.h>

namespace display_helper {
namespace {

TEST(WindowsFolders, StateDirectoryComesFromRoamingAppData) {
  const auto lookups = windows_folder_lookups();
  const auto roaming = lookups.roaming_app_data();
  // Must be fatal: dereferencing an empty optional below would be undefined behaviour.
  ASSERT_TRUE(roaming.has_value());
  const auto dir = state_directory(lookups);
  EXPECT_EQ(dir, *roaming / "Tolvane");
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  const auto temp = lookups.temp_folder();
  ASSERT_TRUE(temp.has_value());
  EXPECT_TRUE(std::filesystem::is_directory(*temp));
}

}  // namespace
}  // namespace display_helper
