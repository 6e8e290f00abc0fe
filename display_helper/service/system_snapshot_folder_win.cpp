#include "display_helper/service/system_snapshot_folder_win.h"

#include <aclapi.h>
#include <sddl.h>

#include <string>
#include <system_error>

#include "win32/owners.h"

namespace display_helper {

FolderSecurityCalls real_folder_security_calls() {
  FolderSecurityCalls calls;
  calls.create_directory = [](const std::filesystem::path& folder, PSECURITY_DESCRIPTOR descriptor) -> DWORD {
    SECURITY_ATTRIBUTES attributes{};
    attributes.nLength = sizeof(attributes);
    attributes.lpSecurityDescriptor = descriptor;
    attributes.bInheritHandle = FALSE;
    return CreateDirectoryW(folder.c_str(), &attributes) ? ERROR_SUCCESS : GetLastError();
  };
  calls.is_link = [](const std::filesystem::path& folder) {
    const DWORD attributes = GetFileAttributesW(folder.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  };
  calls.set_protected_dacl = [](const std::filesystem::path& folder, PACL dacl) -> DWORD {
    std::wstring path = folder.native();
    // By name, not by handle: the new inheritable entries then replace the inherited ones of
    // whatever is already inside.
    return SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT,
                                 DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                 dacl, nullptr);
  };
  calls.list_entries = [](const std::filesystem::path& folder) -> std::optional<std::vector<std::filesystem::path>> {
    std::error_code ec;
    std::vector<std::filesystem::path> entries;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      entries.push_back(it->path());
    }
    if (ec) {
      return std::nullopt;
    }
    return entries;
  };
  calls.reset_to_inherited = [](const std::filesystem::path& entry) -> DWORD {
    // Held open without the right to delete or rename it, the name stays this file until its
    // list is set; a link is opened as itself, never followed.
    const win32::UniqueHandle file(CreateFileW(entry.c_str(), READ_CONTROL | WRITE_DAC,
                                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                               FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file.valid()) {
      return GetLastError();
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file.get(), &info)) {
      return GetLastError();
    }
    // Setting the list of a second name would set it on a file outside the folder too.
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || info.nNumberOfLinks > 1) {
      return ERROR_NOT_SUPPORTED;
    }
    ACL empty{};
    if (!InitializeAcl(&empty, sizeof(empty), ACL_REVISION)) {
      return GetLastError();
    }
    std::wstring path = entry.native();
    // No entries of its own and open to inheritance: the folder's inheritable entries alone.
    return SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT,
                                 DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                 &empty, nullptr);
  };
  calls.remove_entry = [](const std::filesystem::path& entry) -> DWORD {
    const DWORD attributes = GetFileAttributesW(entry.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      return GetLastError();
    }
    // A directory link is removed as a directory; both calls remove the link, not its target.
    const BOOL removed =
        (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? RemoveDirectoryW(entry.c_str()) : DeleteFileW(entry.c_str());
    return removed ? ERROR_SUCCESS : GetLastError();
  };
  return calls;
}

namespace {

// Every entry of the repaired folder gets the folder's inherited list, or goes.
bool repair_entries(const std::filesystem::path& folder, const FolderSecurityCalls& calls) {
  const auto entries = calls.list_entries(folder);
  if (!entries) {
    return false;
  }
  for (const auto& entry : *entries) {
    if (calls.reset_to_inherited(entry) == ERROR_SUCCESS) {
      continue;
    }
    // A link, a second name, or a list that keeps LocalSystem out: not a snapshot of this helper,
    // and one a user may still write.
    if (calls.remove_entry(entry) != ERROR_SUCCESS) {
      return false;
    }
  }
  return true;
}

}  // namespace

SnapshotFolderSetup prepare_system_snapshot_folder(const std::filesystem::path& folder,
                                                   const FolderSecurityCalls& calls) {
  PSECURITY_DESCRIPTOR raw = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kSystemSnapshotFolderSddl, SDDL_REVISION_1, &raw,
                                                            nullptr)) {
    return SnapshotFolderSetup::no_access;
  }
  const win32::UniqueLocalMemory descriptor(raw);
  // Asked first as well: creating a folder over a link does not fail everywhere (Wine makes one).
  if (calls.is_link(folder)) {
    return SnapshotFolderSetup::is_link;
  }
  const DWORD created = calls.create_directory(folder, raw);
  if (created == ERROR_SUCCESS) {
    return SnapshotFolderSetup::ready;
  }
  if (created != ERROR_ALREADY_EXISTS) {
    return SnapshotFolderSetup::no_access;
  }
  // It was there before this run, maybe made by someone else: not a link, and repaired.
  if (calls.is_link(folder)) {
    return SnapshotFolderSetup::is_link;
  }
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(raw, &present, &dacl, &defaulted) || !present || dacl == nullptr) {
    return SnapshotFolderSetup::no_access;
  }
  if (calls.set_protected_dacl(folder, dacl) != ERROR_SUCCESS || !repair_entries(folder, calls)) {
    return SnapshotFolderSetup::no_access;
  }
  return SnapshotFolderSetup::ready;
}

}  // namespace display_helper
