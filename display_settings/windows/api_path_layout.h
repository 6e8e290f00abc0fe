#pragma once

// The two layouts of the mode-index words of DISPLAYCONFIG_PATH_INFO. Above the layer every path
// is in the virtual-mode-aware layout (two 16-bit halves, 0xFFFF meaning no index); a system
// that refuses QDC_VIRTUAL_MODE_AWARE answers, and a call without SDC_VIRTUAL_MODE_AWARE reads,
// the classic layout (one whole index, 0xFFFFFFFF meaning none). The layer converts at its edge.

#include <windows.h>

#include <vector>

namespace velkor::path_layout {

// The classic paths of a query answer rewritten in the split layout and marked with
// DISPLAYCONFIG_PATH_SUPPORT_VIRTUAL_MODE, so a virtual-mode-aware apply reads them that way.
// Each path's own flag says which layout it is in: a virtual-mode-aware answer holds classic
// paths too (those without the flag, from a driver that has no virtual modes), while every
// path of a compat answer is classic.
void classicToSplit(std::vector<DISPLAYCONFIG_PATH_INFO>& paths, bool virtual_aware_answer);

// Split paths rewritten for a SetDisplayConfig call without SDC_VIRTUAL_MODE_AWARE. The clone
// group and desktop mode halves have no classic form and are dropped: the classic layout
// expresses cloning by a shared source.
[[nodiscard]] std::vector<DISPLAYCONFIG_PATH_INFO> splitToClassic(const std::vector<DISPLAYCONFIG_PATH_INFO>& paths);

}  // namespace velkor::path_layout
