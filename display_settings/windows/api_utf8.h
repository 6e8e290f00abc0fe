#pragma once

#include <string>
#include <string_view>

#include "display_settings/windows/win_api_layer_interface.h"

namespace velkor {

// UTF-16 to UTF-8; the empty string (after an error line built with `layer`'s error texts) when
// the text holds an unpaired surrogate. NUL code units inside the text are kept.
[[nodiscard]] std::string toUtf8(const WinApiLayerInterface& layer, std::wstring_view text);

}  // namespace velkor
