#pragma once

// The snapshot folder of a helper running as LocalSystem, under common application data. That
// parent lets every user create folders and files; LocalSystem then writes, renames and removes
// snapshots here, so the folder gets an access list of its own: SYSTEM and Administrators full
// control, Users (and the folder's owner, whoever created it) read. A folder that is a link is
// refused. Repairing the list of a folder that was already there leaves the explicit entries of
// what is inside it alone, so each entry gets the folder's inherited list as well; an entry that
// cannot (a link, a second name of a file elsewhere) is removed, so that LocalSystem never reads
// a file a user could still write.

#include <windows.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

namespace display_helper {

// The access list, protected from the parent's inherited entries, as SDDL.
inline constexpr const wchar_t* kSystemSnapshotFolderSddl =
    L"D:P(A;OICI;FA;;;S-1-5-18)(A;OICI;FA;;;S-1-5-32-544)(A;OICI;0x1200a9;;;S-1-5-32-545)"
    L"(A;OICI;0x1200a9;;;S-1-3-4)";

enum class SnapshotFolderSetup {
  ready,
  is_link,    // the folder is a symbolic link, junction or other reparse point
  no_access,  // it could not be created, or its access list could not be set
};

// The file-system calls the set-up makes; tests put a stand-in here that keeps what it is given.
struct FolderSecurityCalls {
  // CreateDirectoryW with that descriptor: 0, or the Win32 error.
  std::function<DWORD(const std::filesystem::path&, PSECURITY_DESCRIPTOR)> create_directory;
  std::function<bool(const std::filesystem::path&)> is_link;
  // SetNamedSecurityInfoW of the DACL alone, protected from inheritance: 0, or the Win32 error.
  std::function<DWORD(const std::filesystem::path&, PACL)> set_protected_dacl;
  // The folder's own entries (not what they contain); none when it cannot be listed.
  std::function<std::optional<std::vector<std::filesystem::path>>(const std::filesystem::path&)> list_entries;
  // Replaces an entry's list by its folder's inherited entries alone: 0, or the Win32 error;
  // ERROR_NOT_SUPPORTED for a link or a file with more than one name, which is left untouched.
  std::function<DWORD(const std::filesystem::path&)> reset_to_inherited;
  // Removes the entry's name (a link itself, never what it points at): 0, or the Win32 error.
  std::function<DWORD(const std::filesystem::path&)> remove_entry;
};

FolderSecurityCalls real_folder_security_calls();

// Creates the folder with the access list, or puts the access list on a folder that exists.
SnapshotFolderSetup prepare_system_snapshot_folder(const std::filesystem::path& folder,
                                                   const FolderSecurityCalls& calls = real_folder_security_calls());

}  // namespace display_helper
