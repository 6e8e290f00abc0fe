// The LocalSystem snapshot folder's access list, read back from the file system.

#include "display_helper/service/system_snapshot_folder_win.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "logging/tests/test_support.h"
#include "win32/owners.h"

#ifndef SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
#define SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE 0x2
#endif

namespace display_helper {
namespace {

struct Entry {
  std::wstring sid;
  DWORD mask;
  BYTE flags;
  bool operator==(const Entry&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Entry& entry) {
  std::string sid;
  for (const wchar_t ch : entry.sid) sid.push_back(static_cast<char>(ch));
  return out << sid << " mask=0x" << std::hex << entry.mask << " flags=0x" << static_cast<int>(entry.flags);
}

struct AccessList {
  bool read = false;
  bool protected_from_parent = false;
  std::vector<Entry> allowed;
  std::size_t other_entries = 0;
};

AccessList read_dacl(PACL dacl, bool protected_from_parent) {
  AccessList list;
  if (dacl == nullptr) {
    return list;
  }
  list.read = true;
  list.protected_from_parent = protected_from_parent;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) {
      continue;
    }
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
      ++list.other_entries;
      continue;
    }
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    LPWSTR text = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<PSID>(&allowed->SidStart), &text)) {
      continue;
    }
    list.allowed.push_back({text, allowed->Mask, header->AceFlags});
    LocalFree(text);
  }
  return list;
}

AccessList read_descriptor(PSECURITY_DESCRIPTOR descriptor) {
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorControl(descriptor, &control, &revision) ||
      !GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted) || !present) {
    return {};
  }
  return read_dacl(dacl, (control & SE_DACL_PROTECTED) != 0);
}

// A file system that keeps the access list each folder and file is given, as NTFS does (Wine
// keeps none of them: it reads back a list made up from the Unix permissions). Setting a folder's
// list leaves the explicit entries of what is inside it as they are, as Windows does.
class KeepingFileSystem {
 public:
  struct Folder {
    bool is_link = false;
    std::vector<BYTE> dacl;  // empty: the parent's entries, inherited
    bool protected_from_parent = false;
    int names = 1;                  // hard links to the same file
    bool keeps_system_out = false;  // its list denies LocalSystem the right to change it
    bool in_use = false;            // open elsewhere without sharing: it cannot be removed
  };

  FolderSecurityCalls calls() {
    FolderSecurityCalls calls;
    calls.create_directory = [this](const std::filesystem::path& path, PSECURITY_DESCRIPTOR descriptor) -> DWORD {
      if (folders.contains(path)) {
        return ERROR_ALREADY_EXISTS;
      }
      if (!parent_exists) {
        return ERROR_PATH_NOT_FOUND;
      }
      auto& folder = folders[path];
      SECURITY_DESCRIPTOR_CONTROL control = 0;
      DWORD revision = 0;
      BOOL present = FALSE;
      BOOL defaulted = FALSE;
      PACL dacl = nullptr;
      if (descriptor != nullptr && GetSecurityDescriptorControl(descriptor, &control, &revision) &&
          GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted) && present && dacl != nullptr) {
        keep(folder, dacl, (control & SE_DACL_PROTECTED) != 0);
      }
      return ERROR_SUCCESS;
    };
    calls.is_link = [this](const std::filesystem::path& path) {
      const auto found = folders.find(path);
      return found != folders.end() && found->second.is_link;
    };
    calls.set_protected_dacl = [this](const std::filesystem::path& path, PACL dacl) -> DWORD {
      const auto found = folders.find(path);
      if (found == folders.end()) {
        return ERROR_FILE_NOT_FOUND;
      }
      if (refuse_changes) {
        return ERROR_ACCESS_DENIED;
      }
      keep(found->second, dacl, true);
      return ERROR_SUCCESS;
    };
    calls.list_entries =
        [this](const std::filesystem::path& path) -> std::optional<std::vector<std::filesystem::path>> {
      if (!listable) {
        return std::nullopt;
      }
      std::vector<std::filesystem::path> entries;
      for (const auto& [entry, folder] : folders) {
        if (entry.parent_path() == path) {
          entries.push_back(entry);
        }
      }
      return entries;
    };
    calls.reset_to_inherited = [this](const std::filesystem::path& path) -> DWORD {
      const auto found = folders.find(path);
      if (found == folders.end()) {
        return ERROR_FILE_NOT_FOUND;
      }
      if (found->second.is_link || found->second.names > 1) {
        return ERROR_NOT_SUPPORTED;
      }
      if (found->second.keeps_system_out) {
        return ERROR_ACCESS_DENIED;
      }
      found->second.dacl.clear();
      found->second.protected_from_parent = false;
      return ERROR_SUCCESS;
    };
    calls.remove_entry = [this](const std::filesystem::path& path) -> DWORD {
      const auto found = folders.find(path);
      if (found == folders.end()) {
        return ERROR_FILE_NOT_FOUND;
      }
      if (found->second.in_use) {
        return ERROR_SHARING_VIOLATION;
      }
      folders.erase(found);
      return ERROR_SUCCESS;
    };
    return calls;
  }

  // A file a user planted: an explicit list granting Everyone full control, kept from the parent.
  void plant(const std::filesystem::path& path) {
    PSECURITY_DESCRIPTOR raw = nullptr;
    ASSERT_TRUE(
        ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;WD)", SDDL_REVISION_1, &raw, nullptr));
    const win32::UniqueLocalMemory descriptor(raw);
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(raw, &present, &dacl, &defaulted));
    keep(folders[path], dacl, true);
  }

  AccessList read_back(const std::filesystem::path& path) const {
    const auto& folder = folders.at(path);
    if (folder.dacl.empty()) {
      return {};
    }
    return read_dacl(reinterpret_cast<PACL>(const_cast<BYTE*>(folder.dacl.data())), folder.protected_from_parent);
  }

  std::map<std::filesystem::path, Folder> folders;
  bool parent_exists = true;
  bool refuse_changes = false;
  bool listable = true;

 private:
  static void keep(Folder& folder, PACL dacl, bool protected_from_parent) {
    const auto* bytes = reinterpret_cast<const BYTE*>(dacl);
    folder.dacl.assign(bytes, bytes + dacl->AclSize);
    folder.protected_from_parent = protected_from_parent;
  }
};

constexpr BYTE kToFilesAndFolders = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
constexpr DWORD kReadAndExecute = FILE_GENERIC_READ | FILE_GENERIC_EXECUTE;
const std::vector<Entry> kExpected{
    {L"S-1-5-18", FILE_ALL_ACCESS, kToFilesAndFolders},
    {L"S-1-5-32-544", FILE_ALL_ACCESS, kToFilesAndFolders},
    {L"S-1-5-32-545", kReadAndExecute, kToFilesAndFolders},
    // OWNER RIGHTS: whoever created the folder keeps no hidden right to change its access list.
    {L"S-1-3-4", kReadAndExecute, kToFilesAndFolders},
};

const std::filesystem::path kFolder = L"C:\\ProgramData\\Tolvane";

TEST(SystemSnapshotFolderAccess, NewFolderIsMadeWithItsOwnAccessListWithoutTheParents) {
  KeepingFileSystem disk;
  ASSERT_EQ(prepare_system_snapshot_folder(kFolder, disk.calls()), SnapshotFolderSetup::ready);
  const auto list = disk.read_back(kFolder);
  ASSERT_TRUE(list.read);
  EXPECT_TRUE(list.protected_from_parent);
  EXPECT_EQ(list.allowed, kExpected);
  EXPECT_EQ(list.other_entries, 0u);
}

TEST(SystemSnapshotFolderAccess, FolderThatWasThereIsRepaired) {
  KeepingFileSystem disk;
  disk.folders[kFolder];  // made by someone else, with the parent's entries
  ASSERT_EQ(prepare_system_snapshot_folder(kFolder, disk.calls()), SnapshotFolderSetup::ready);
  const auto list = disk.read_back(kFolder);
  EXPECT_TRUE(list.protected_from_parent);
  EXPECT_EQ(list.allowed, kExpected);
}

// What a user planted in the folder before LocalSystem repaired it keeps its explicit entries
// through the folder's repair: each file gets the folder's inherited list alone, and what cannot
// be given one (a link, a second name of a file elsewhere, a list that keeps LocalSystem out) goes.
TEST(SystemSnapshotFolderAccess, FilesAlreadyInsideGetTheFoldersInheritedList) {
  KeepingFileSystem disk;
  disk.folders[kFolder];
  const auto golden = kFolder / L"display_golden_restore.json";
  const auto current = kFolder / L"display_session_current.json";
  const auto previous = kFolder / L"display_session_previous.json";
  const auto state_file = kFolder / L"ostrilo_state.json";
  const auto elsewhere = std::filesystem::path(L"C:\\Users\\someone\\elsewhere.json");
  disk.plant(golden);
  disk.plant(current);
  disk.folders[current].names = 2;
  disk.plant(previous);
  disk.folders[previous].is_link = true;
  disk.plant(state_file);
  disk.folders[state_file].keeps_system_out = true;
  disk.plant(elsewhere);

  ASSERT_EQ(prepare_system_snapshot_folder(kFolder, disk.calls()), SnapshotFolderSetup::ready);
  EXPECT_EQ(disk.read_back(kFolder).allowed, kExpected);
  ASSERT_TRUE(disk.folders.contains(golden));
  EXPECT_TRUE(disk.folders.at(golden).dacl.empty()) << "explicit entries are left";
  EXPECT_FALSE(disk.folders.at(golden).protected_from_parent);
  EXPECT_FALSE(disk.folders.contains(current));
  EXPECT_FALSE(disk.folders.contains(previous));
  EXPECT_FALSE(disk.folders.contains(state_file));
  // Only what is inside the folder is touched.
  EXPECT_EQ(disk.read_back(elsewhere).allowed, (std::vector<Entry>{{L"S-1-1-0", FILE_ALL_ACCESS, 0}}));
}

TEST(SystemSnapshotFolderAccess, FolderWithAFileThatCanNeitherBeRepairedNorRemovedIsRefused) {
  struct Row {
    const char* name;
    std::function<void(KeepingFileSystem&, const std::filesystem::path&)> setup;
  };
  const std::vector<Row> rows{
      {"LinkInUse",
       [](KeepingFileSystem& disk, const std::filesystem::path& file) {
         disk.folders[file].is_link = true;
         disk.folders[file].in_use = true;
       }},
      {"LockedOut",
       [](KeepingFileSystem& disk, const std::filesystem::path& file) {
         disk.folders[file].keeps_system_out = true;
         disk.folders[file].in_use = true;
       }},
      {"FolderNotListed", [](KeepingFileSystem& disk, const std::filesystem::path&) { disk.listable = false; }},
  };
  for (const auto& row : rows) {
    KeepingFileSystem disk;
    disk.folders[kFolder];
    const auto file = kFolder / L"display_session_current.json";
    disk.plant(file);
    row.setup(disk, file);
    EXPECT_EQ(prepare_system_snapshot_folder(kFolder, disk.calls()), SnapshotFolderSetup::no_access) << row.name;
  }
}

TEST(SystemSnapshotFolderAccess, FolderThatIsALinkIsRefusedUntouched) {
  KeepingFileSystem disk;
  disk.folders[kFolder].is_link = true;
  EXPECT_EQ(prepare_system_snapshot_folder(kFolder, disk.calls()), SnapshotFolderSetup::is_link);
  EXPECT_TRUE(disk.folders.at(kFolder).dacl.empty());
}

TEST(SystemSnapshotFolderAccess, FolderThatCannotBeMadeOrRepairedIsRefused) {
  KeepingFileSystem missing_parent;
  missing_parent.parent_exists = false;
  EXPECT_EQ(prepare_system_snapshot_folder(kFolder, missing_parent.calls()), SnapshotFolderSetup::no_access);
  KeepingFileSystem locked;
  locked.folders[kFolder];
  locked.refuse_changes = true;
  EXPECT_EQ(prepare_system_snapshot_folder(kFolder, locked.calls()), SnapshotFolderSetup::no_access);
}

// The real calls, on this file system: every way through them answers as it should.
class SystemSnapshotFolderOnDisk : public ::testing::Test {
 protected:
  logging::testing::TempFolder scratch;
  std::filesystem::path folder = scratch.path() / "Tolvane";
};

AccessList read_back_from_disk(const std::filesystem::path& folder) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR raw = nullptr;
  if (GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                            &raw) != ERROR_SUCCESS) {
    return {};
  }
  const win32::UniqueLocalMemory descriptor(raw);
  return read_descriptor(raw);
}

// Read back from the file system. Wine keeps the list a folder is created with as its Unix
// permissions and reads those back: a folder made with the inherited list gives Everyone read
// (Unix 0755), one made with this list gives no one but SYSTEM and its creator anything.
TEST_F(SystemSnapshotFolderOnDisk, IsMadeWithAListThatGrantsEveryoneNothing) {
  ASSERT_EQ(prepare_system_snapshot_folder(folder), SnapshotFolderSetup::ready);
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  const auto list = read_back_from_disk(folder);
  ASSERT_TRUE(list.read);
  for (const auto& entry : list.allowed) {
    EXPECT_NE(entry.sid, L"S-1-1-0") << entry;
    EXPECT_NE(entry.sid, L"S-1-5-11") << entry;
    if (entry.mask & (FILE_WRITE_DATA | FILE_APPEND_DATA | WRITE_DAC | WRITE_OWNER | DELETE)) {
      EXPECT_TRUE(entry.sid == L"S-1-5-18" || entry.sid == L"S-1-5-32-544" || entry.sid.starts_with(L"S-1-5-21-"))
          << entry;
    }
  }
}

// Wine's SetNamedSecurityInfoW answers success and keeps the parent's inherited entries even for
// a protected list, so the repair itself is read back from the keeping stand-in above; here it
// only has to succeed on a folder that is already there, and keep the snapshot inside it.
TEST_F(SystemSnapshotFolderOnDisk, AFolderThatIsThereIsRepairedWithoutError) {
  ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
  const auto snapshot = folder / L"display_golden_restore.json";
  logging::testing::write_file(snapshot, "{}");
  EXPECT_EQ(prepare_system_snapshot_folder(folder), SnapshotFolderSetup::ready);
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_EQ(logging::testing::read_file(snapshot), "{}");
}

TEST_F(SystemSnapshotFolderOnDisk, TheRealCallsListResetAndRemoveAnEntry) {
  ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
  const auto file = folder / L"display_session_current.json";
  logging::testing::write_file(file, "{}");
  const auto calls = real_folder_security_calls();
  const auto entries = calls.list_entries(folder);
  ASSERT_TRUE(entries.has_value());
  EXPECT_EQ(*entries, std::vector<std::filesystem::path>{file});
  EXPECT_EQ(calls.reset_to_inherited(file), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(calls.remove_entry(file), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(calls.list_entries(folder / L"missing").has_value());
}

TEST_F(SystemSnapshotFolderOnDisk, ASecondNameOfAFileElsewhereIsNotGivenTheFoldersList) {
  ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
  const auto outside = scratch.path() / L"users_file.json";
  logging::testing::write_file(outside, "{}");
  const auto inside = folder / L"display_golden_restore.json";
  if (!CreateHardLinkW(inside.c_str(), outside.c_str(), nullptr)) {
    GTEST_SKIP() << "no hard links on this system (error " << GetLastError() << ")";
  }
  EXPECT_EQ(real_folder_security_calls().reset_to_inherited(inside), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
}

TEST_F(SystemSnapshotFolderOnDisk, ALinkIsRefused) {
  const auto elsewhere = scratch.path() / "elsewhere";
  ASSERT_TRUE(CreateDirectoryW(elsewhere.c_str(), nullptr));
  if (!CreateSymbolicLinkW(folder.c_str(), elsewhere.c_str(),
                           SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    GTEST_SKIP() << "no directory links on this system (error " << GetLastError() << ")";
  }
  const DWORD attributes = GetFileAttributesW(folder.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    GTEST_SKIP() << "this system does not report its links as reparse points (Wine 8 does not)";
  }
  EXPECT_EQ(prepare_system_snapshot_folder(folder), SnapshotFolderSetup::is_link);
}

TEST_F(SystemSnapshotFolderOnDisk, UnderAMissingParentItCannotBeMade) {
  EXPECT_EQ(prepare_system_snapshot_folder(scratch.path() / "missing" / "Tolvane"), SnapshotFolderSetup::no_access);
}

}  // namespace
}  // namespace display_helper
