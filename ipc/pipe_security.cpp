/*
 * Builds the descriptor that decides who may open a server pipe. create_pipe_security_descriptor
 * picks a token through PipeAccessIdentity, takes the user SID from it, makes the LocalSystem SID,
 * and passes both to build_pipe_dacl, which turns them into entries for
 * init_sd_with_explicit_aces. The SIDs are borrowed pointers until the list is built, so their
 * owners must live that long; the finished list belongs to the caller.
 */
#include "ipc/pipe_security.h"

#include "ipc/win_utils.h"
#include "logging/logging.h"

namespace platf::dxgi {

PipeAccessIdentity PipeAccessIdentity::current_process() {
  PipeAccessIdentity identity;
  identity.running_as_system = [] { return is_running_as_system(); };
  identity.console_user_token = [] { return get_active_console_user_token(false); };
  identity.process_token = [](DWORD& error) {
    win32::UniqueHandle token;
    error = 0;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put())) {
      // Saved before the reset, since closing a handle could change the last error.
      error = GetLastError();
      token.reset();
    }
    return token;
  };
  return identity;
}

// On failure `sid` stays null. On success it is valid only while `buffer` is neither resized nor
// destroyed.
bool extract_user_sid_from_token(HANDLE token, std::vector<std::uint8_t>& buffer, PSID& sid) {
  sid = nullptr;
  DWORD size = 0;
  // A size query with no buffer is expected to fail with ERROR_INSUFFICIENT_BUFFER and set `size`;
  // another outcome, even success, gives no usable size.
  const BOOL sized = GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  const DWORD size_error = sized ? 0 : GetLastError();
  if (size_error != ERROR_INSUFFICIENT_BUFFER) {
    BOOST_LOG(logging::error_logger) << "GetTokenInformation (size query) failed in create_security_descriptor, error="
                                     << size_error;
    return false;
  }
  buffer.assign(size, 0);
  if (!GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
    const DWORD error = GetLastError();
    BOOST_LOG(logging::error_logger) << "GetTokenInformation (fetch) failed in create_security_descriptor, error="
                                     << error;
    return false;
  }
  PSID user = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  if (!IsValidSid(user)) {
    BOOST_LOG(logging::error_logger) << "Invalid user SID in create_security_descriptor";
    return false;
  }
  sid = user;
  return true;
}

bool init_sd_with_explicit_aces(SECURITY_DESCRIPTOR& descriptor, std::vector<EXPLICIT_ACCESS_A>& entries, PACL* acl) {
  *acl = nullptr;
  if (!InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION)) {
    return false;
  }
  PACL list = nullptr;
  if (SetEntriesInAclA(static_cast<ULONG>(entries.size()), entries.data(), nullptr, &list) != ERROR_SUCCESS) {
    return false;
  }
  // Frees the list if attaching it fails; on success release() hands it to the caller.
  win32::UniqueLocalMemory list_owner(list);
  // TRUE marks the DACL as present and FALSE as not defaulted. The descriptor stores the pointer
  // without copying, so the list must outlive its use.
  if (!SetSecurityDescriptorDacl(&descriptor, TRUE, list, FALSE)) {
    return false;
  }
  *acl = static_cast<PACL>(list_owner.release());
  return true;
}

namespace {

EXPLICIT_ACCESS_A full_access_for(PSID sid, TRUSTEE_TYPE type) {
  EXPLICIT_ACCESS_A entry{};
  entry.grfAccessPermissions = GENERIC_ALL;
  entry.grfAccessMode = GRANT_ACCESS;
  entry.grfInheritance = NO_INHERITANCE;
  entry.Trustee.pMultipleTrustee = nullptr;
  entry.Trustee.MultipleTrusteeOperation = NO_MULTIPLE_TRUSTEE;
  entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  entry.Trustee.TrusteeType = type;
  // With TRUSTEE_IS_SID this string field is read as a SID pointer, hence the cast. The SID is not
  // copied here.
  entry.Trustee.ptstrName = static_cast<LPSTR>(sid);
  return entry;
}

}  // namespace

bool build_pipe_dacl(SECURITY_DESCRIPTOR& descriptor, PSID system_sid, PSID user_sid, PACL* acl) {
  std::vector<EXPLICIT_ACCESS_A> entries{full_access_for(system_sid, TRUSTEE_IS_WELL_KNOWN_GROUP)};
  // A null or invalid user SID is not an error; the list then has the LocalSystem entry alone.
  if (user_sid != nullptr && IsValidSid(user_sid)) {
    entries.push_back(full_access_for(user_sid, TRUSTEE_IS_USER));
  }
  return init_sd_with_explicit_aces(descriptor, entries, acl);
}

bool create_pipe_security_descriptor(SECURITY_DESCRIPTOR& descriptor, PACL* acl, const PipeAccessIdentity& identity) {
  *acl = nullptr;
  win32::UniqueHandle token;
  // The two branches treat a missing token differently: LocalSystem carries on without a user,
  // while an ordinary process fails, because its own token should be obtainable.
  if (identity.running_as_system()) {
    token = identity.console_user_token();
    if (!token) {
      BOOST_LOG(logging::warning_logger) << "No user token available; creating SYSTEM-only pipe ACL.";
    }
  } else {
    DWORD error = 0;
    token = identity.process_token(error);
    if (!token) {
      BOOST_LOG(logging::error_logger) << "OpenProcessToken failed in create_security_descriptor, error=" << error;
      return false;
    }
  }

  // Backs user_sid, so it must stay in scope until build_pipe_dacl has copied the SID into the
  // list.
  std::vector<std::uint8_t> token_user;
  PSID user_sid = nullptr;
  if (token && !extract_user_sid_from_token(token.get(), token_user, user_sid)) {
    return false;
  }

  SID_IDENTIFIER_AUTHORITY nt_authority = SECURITY_NT_AUTHORITY;
  win32::UniqueAllocatedSid system_sid;
  // One subauthority under the NT authority gives S-1-5-18, the LocalSystem account; the seven
  // zeros after it are unused.
  if (!AllocateAndInitializeSid(&nt_authority, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, system_sid.put())) {
    const DWORD error = GetLastError();
    BOOST_LOG(logging::error_logger) << "AllocateAndInitializeSid failed in create_security_descriptor, error="
                                     << error;
    return false;
  }
  if (!IsValidSid(system_sid.get())) {
    BOOST_LOG(logging::error_logger) << "Invalid system SID in create_security_descriptor";
    return false;
  }
  if (!InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION)) {
    const DWORD error = GetLastError();
    BOOST_LOG(logging::error_logger) << "InitializeSecurityDescriptor failed in create_security_descriptor, error="
                                     << error;
    return false;
  }
  if (!build_pipe_dacl(descriptor, system_sid.get(), user_sid, acl)) {
    BOOST_LOG(logging::error_logger) << "init_sd_with_explicit_aces failed in create_security_descriptor";
    return false;
  }
  return true;
}

}  // namespace platf::dxgi
