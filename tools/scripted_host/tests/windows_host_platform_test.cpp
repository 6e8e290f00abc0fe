// The scripted host's Windows side with the real display helper: each helper it starts is credited
// with the session log it wrote, and none other, also when they follow each other closely.

#include "tools/scripted_host/windows_host_platform.h"

#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace scripted_host {
namespace {

std::wstring display_helper() {
  wchar_t self[MAX_PATH] = {};
  const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
  return (std::filesystem::path(std::wstring(self, length)).parent_path() / L"tolvane_display_helper.exe").wstring();
}

TEST(WindowsHostPlatform, CreditsEachSessionLogToTheHelperThatWroteItAlone) {
  const auto platform = make_windows_host_platform(display_helper());
  std::vector<std::unique_ptr<HelperProcess>> helpers;
  // Restore mode ends by itself; the two runs follow each other at once.
  for (int run = 0; run < 2; ++run) {
    std::string error;
    auto helper = platform->start_helper("--restore", error);
    ASSERT_NE(helper, nullptr) << error;
    ASSERT_EQ(helper->wait_for_exit(60000), 0) << helper->description();
    helpers.push_back(std::move(helper));
  }

  const auto first = helpers[0]->session_logs();
  const auto second = helpers[1]->session_logs();
  ASSERT_EQ(first.size(), 1u) << helpers[0]->description();
  ASSERT_EQ(second.size(), 1u) << helpers[1]->description();
  EXPECT_NE(first[0].name, second[0].name);
  for (const auto* log : {&first[0], &second[0]}) {
    EXPECT_THAT(log->text, ::testing::HasSubstr("Info: Display helper started in restore mode (--restore flag)"));
    EXPECT_THAT(log->text, ::testing::HasSubstr("Info: Display helper restore mode completed; shutting down"));
  }
}

}  // namespace
}  // namespace scripted_host
