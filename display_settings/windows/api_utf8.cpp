/*
 * Runs WideCharToMultiByte twice, first to measure and then to write into a string of exactly that
 * size. A failure of either call is logged and gives the empty string.
 */
#include "display_settings/windows/api_utf8.h"

#include "display_settings/types/logger.h"

namespace velkor {

std::string toUtf8(const WinApiLayerInterface& layer, std::wstring_view text) {
  // WideCharToMultiByte reports a length of zero as an error, so empty text is answered before it.
  if (text.empty()) {
    return {};
  }
  if (text.size() > static_cast<std::size_t>(INT_MAX)) {
    return {};
  }
  const int length = static_cast<int>(text.size());
  const int size =
      WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), length, nullptr, 0, nullptr, nullptr);
  if (size == 0) {
    // The code is read before the log line is built, as later calls may overwrite the thread's
    // last error.
    const auto error = static_cast<int>(GetLastError());
    VELKOR_LOG(Error, layer.getErrorString(error) << " failed to get UTF-8 buffer size.");
    return {};
  }
  std::string result(static_cast<std::size_t>(size), '\0');
  if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), length, result.data(), size, nullptr, nullptr) ==
      0) {
    const auto error = static_cast<int>(GetLastError());
    VELKOR_LOG(Error, layer.getErrorString(error) << " failed to convert string to UTF-8.");
    return {};
  }
  return result;
}

}  // namespace velkor
