/*
 * Formats an error code and its message for the log, by symbolic name where the table below has
 * one.
 */
#include "display_settings/windows/api_error_text.h"

#include <windows.h>

namespace velkor {

namespace {

const char* knownErrorName(int code) {
  switch (code) {
    case ERROR_SUCCESS:
      return "ERROR_SUCCESS";
    case ERROR_ACCESS_DENIED:
      return "ERROR_ACCESS_DENIED";
    case ERROR_GEN_FAILURE:
      return "ERROR_GEN_FAILURE";
    case ERROR_NOT_SUPPORTED:
      return "ERROR_NOT_SUPPORTED";
    case ERROR_INVALID_PARAMETER:
      return "ERROR_INVALID_PARAMETER";
    case ERROR_INSUFFICIENT_BUFFER:
      return "ERROR_INSUFFICIENT_BUFFER";
    default:
      // Null tells describeApiError() to print the decimal number.
      return nullptr;
  }
}

}  // namespace

std::string describeApiError(int error_code, std::string_view message) {
  const char* name = knownErrorName(error_code);
  std::string text = "[code: ";
  // The null check comes before the string is built, since constructing one from a null pointer is
  // undefined.
  text += name != nullptr ? std::string{name} : std::to_string(error_code);
  text += ", message: ";
  text += message;
  text += "]";
  return text;
}

}  // namespace velkor
