#include "capture_helper/win_errors.h"

#include "capture_helper/capture_messages.h"
#include "ipc/win_utils.h"

namespace capture_helper {

std::string hresult_message(HRESULT hr) {
  wchar_t* buffer = nullptr;
  const DWORD length =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, static_cast<DWORD>(hr), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  const win32::UniqueLocalMemory owner(buffer);
  if (length == 0 || buffer == nullptr) {
    return "HRESULT " + hresult_hex(static_cast<std::int32_t>(hr));
  }
  std::wstring text(buffer, length);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) {
    text.pop_back();
  }
  return platf::dxgi::to_utf8(text);
}

// FAILED tests the sign bit, so S_FALSE (1) passes without a throw.
void throw_if_failed(HRESULT hr) {
  if (FAILED(hr)) {
    throw HresultError(static_cast<std::int32_t>(hr), hresult_message(hr));
  }
}

std::string describe_error(const HresultError& error) { return hresult_hex(error.code()) + " - " + error.what(); }

}  // namespace capture_helper
