#include "display_helper/service/system_snapshot_folder_win.h"

#include <aclapi.h>
#include <sddl.h>

#include <string>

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
  return calls;
}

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
  return calls.set_protected_dacl(folder, dacl) == ERROR_SUCCESS ? SnapshotFolderSetup::ready
                                                                 : SnapshotFolderSetup::no_access;
}

}  // namespace display_helper
