#pragma once

// The user a token stands for, as a string SID ("S-1-5-21-..."): what an access list written in
// SDDL names, and what two processes compare to tell whether they run as one user.

#include "win32/owners.h"

#include <sddl.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace win32 {

// No value when the token cannot be read (GetLastError() tells why).
inline std::optional<std::wstring> token_user_sid_text(HANDLE token) {
  DWORD size = 0;
  if (GetTokenInformation(token, TokenUser, nullptr, 0, &size) || GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> information(size);
  if (!GetTokenInformation(token, TokenUser, information.data(), size, &size)) {
    return std::nullopt;
  }
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<const TOKEN_USER*>(information.data())->User.Sid, &text)) {
    return std::nullopt;
  }
  const UniqueLocalMemory text_owner(text);
  return std::wstring(text);
}

}  // namespace win32
