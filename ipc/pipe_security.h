#pragma once

// The access list of every server pipe: LocalSystem and one user, nobody else.

#include "win32/owners.h"

#include <aclapi.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace platf::dxgi {

// Who the process is, as far as the access list cares. `current_process()` asks Windows.
struct PipeAccessIdentity {
  std::function<bool()> running_as_system;
  // The console user's token; no owner when nobody is logged on at the console.
  std::function<win32::UniqueHandle()> console_user_token;
  // The process token; no owner on failure, with the Windows error in `error`.
  std::function<win32::UniqueHandle(DWORD& error)> process_token;

  static PipeAccessIdentity current_process();
};

// `buffer` receives the token's TokenUser information; `sid` points into it.
bool extract_user_sid_from_token(HANDLE token, std::vector<std::uint8_t>& buffer, PSID& sid);

// Revision-1 descriptor whose DACL (present, not defaulted) holds exactly `entries`. The new list
// goes to `acl` for the caller to LocalFree; on failure nothing is left to free.
bool init_sd_with_explicit_aces(SECURITY_DESCRIPTOR& descriptor, std::vector<EXPLICIT_ACCESS_A>& entries, PACL* acl);

// LocalSystem always, the user when there is a valid SID.
bool build_pipe_dacl(SECURITY_DESCRIPTOR& descriptor, PSID system_sid, PSID user_sid, PACL* acl);

// The user is the process's, or under LocalSystem the console user's; with no console user the list
// admits LocalSystem alone.
bool create_pipe_security_descriptor(SECURITY_DESCRIPTOR& descriptor, PACL* acl, const PipeAccessIdentity& identity);

}  // namespace platf::dxgi
