#pragma once

// HRESULT texts for log lines and the raised form of a failing HRESULT.

#include "capture_helper/hresult_error.h"

#include <windows.h>

#include <string>

namespace capture_helper {

// The system's text for `hr` (UTF-8, without the trailing line break); "HRESULT 0x..." when none.
std::string hresult_message(HRESULT hr);

// Throws HresultError carrying the system text when `hr` failed.
void throw_if_failed(HRESULT hr);

// "0x887A0005 - <message>" as the helper's error lines write a caught hresult error.
std::string describe_error(const HresultError& error);

}  // namespace capture_helper
