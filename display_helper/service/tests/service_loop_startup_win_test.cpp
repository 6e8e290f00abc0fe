#include "display_helper/service/service_loop_startup_win.h"

#include <sddl.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace display_helper {
namespace {

struct MutexRow {
  std::string name;
  std::vector<DWORD> errors;  // per attempt; ERROR_ACCESS_DENIED and friends without a handle
  std::vector<bool> handles;  // whether the attempt yields a handle
  std::vector<std::wstring> expected_names;
  InstanceCheck expected;
};

class SingleInstance : public ::testing::TestWithParam<MutexRow> {};

TEST_P(SingleInstance, OnlyTheGlobalNameIsTried) {
  const auto& row = GetParam();
  std::vector<std::wstring> names;
  const CreateMutexCall fake = [&](const wchar_t* name) {
    const std::size_t i = names.size();
    names.emplace_back(name);
    MutexAttempt attempt;
    attempt.error = row.errors.at(i);
    // A real kernel object, so the owner has something to close.
    attempt.handle = row.handles.at(i) ? CreateEventW(nullptr, TRUE, FALSE, nullptr) : nullptr;
    return attempt;
  };
  win32::UniqueHandle held;
  EXPECT_EQ(acquire_single_instance(held, fake), row.expected);
  EXPECT_EQ(names, row.expected_names);
  EXPECT_EQ(held.valid(), row.handles.back());
}

const std::wstring kGlobal = L"Global\\TolvaneDisplayHelper";

INSTANTIATE_TEST_SUITE_P(
    Names, SingleInstance,
    ::testing::Values(MutexRow{"GlobalFree", {0}, {true}, {kGlobal}, InstanceCheck::Acquired},
                      MutexRow{"GlobalHeld", {ERROR_ALREADY_EXISTS}, {true}, {kGlobal}, InstanceCheck::AnotherInstance},
                      // A mutex that exists but refuses access is a more privileged instance's:
                      // no second helper runs beside it under a Local name.
                      MutexRow{"GlobalRefusedIsAnotherInstance",
                               {ERROR_ACCESS_DENIED},
                               {false},
                               {kGlobal},
                               InstanceCheck::AnotherInstance},
                      MutexRow{"OtherGlobalFailureRunsUnprotected",
                               {ERROR_INVALID_HANDLE},
                               {false},
                               {kGlobal},
                               InstanceCheck::Unprotected}),
    [](const auto& info) { return info.param.name; });

TEST(SingleInstanceReal, SecondMutexOfTheSameNameSeesTheFirst) {
  const std::wstring name = L"Local\\TolvaneDisplayHelperTest" + std::to_wstring(GetCurrentProcessId());
  const auto first = create_named_mutex(name.c_str());
  ASSERT_NE(first.handle, nullptr);
  win32::UniqueHandle first_owner(first.handle);
  EXPECT_EQ(first.error, 0u);
  const auto second = create_named_mutex(name.c_str());
  win32::UniqueHandle second_owner(second.handle);
  EXPECT_NE(second.handle, nullptr);
  EXPECT_EQ(second.error, static_cast<DWORD>(ERROR_ALREADY_EXISTS));
}

// What a helper running as LocalSystem leaves a user's helper: a mutex of that name whose access
// list lets the user open nothing. The real call answers access denied, and no helper runs beside it.
TEST(SingleInstanceReal, AMutexThatRefusesAccessIsAnotherInstance) {
  const std::wstring name = L"Global\\TolvaneDisplayHelperRefusing" + std::to_wstring(GetCurrentProcessId());
  PSECURITY_DESCRIPTOR raw = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:", SDDL_REVISION_1, &raw, nullptr));
  const win32::UniqueLocalMemory descriptor(raw);
  SECURITY_ATTRIBUTES attributes{sizeof(attributes), raw, FALSE};
  const win32::UniqueHandle privileged(CreateMutexW(&attributes, FALSE, name.c_str()));
  ASSERT_TRUE(privileged.valid());

  const auto refused = create_named_mutex(name.c_str());
  EXPECT_EQ(refused.handle, nullptr);
  EXPECT_EQ(refused.error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
  win32::UniqueHandle held;
  EXPECT_EQ(acquire_single_instance(held, [&](const wchar_t*) { return create_named_mutex(name.c_str()); }),
            InstanceCheck::AnotherInstance);
  EXPECT_FALSE(held.valid());
}

TEST(WindowsFolders, StateDirectoryComesFromRoamingAppData) {
  const auto lookups = windows_folder_lookups();
  const auto roaming = lookups.roaming_app_data();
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
