#pragma once

// How the display layer writes a Win32 error code into its log lines.

#include <string>
#include <string_view>

namespace velkor {

// "[code: NAME, message: MESSAGE]"; the number stands in for NAME where the code has none here.
[[nodiscard]] std::string describeApiError(int error_code, std::string_view message);

}  // namespace velkor
