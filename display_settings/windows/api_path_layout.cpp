/*
 * Converts the mode-index words of display paths between the whole-index and the split layout, in
 * place one way and on a copy the other.
 */
#include "display_settings/windows/api_path_layout.h"

namespace velkor::path_layout {

namespace {

constexpr UINT32 kNoHalfIndex = 0xFFFF;

// 5 stays 5, while the invalid index and any index too large for a half become 0xFFFF.
UINT32 halfFromClassic(UINT32 index) { return index < kNoHalfIndex ? index : kNoHalfIndex; }

UINT32 classicFromHalf(UINT32 half) { return half == kNoHalfIndex ? DISPLAYCONFIG_PATH_MODE_IDX_INVALID : half; }

}  // namespace

void classicToSplit(std::vector<DISPLAYCONFIG_PATH_INFO>& paths, bool virtual_aware_answer) {
  for (auto& path : paths) {
    // Such a path is already split; converting it again would read its two halves as one index.
    if (virtual_aware_answer && (path.flags & DISPLAYCONFIG_PATH_SUPPORT_VIRTUAL_MODE) != 0) {
      continue;
    }
    // The whole index shares storage with the halves, so it is read before any half is written.
    const UINT32 source_index = path.sourceInfo.modeInfoIdx;
    const UINT32 target_index = path.targetInfo.modeInfoIdx;
    path.sourceInfo.cloneGroupId = DISPLAYCONFIG_PATH_CLONE_GROUP_INVALID;
    path.sourceInfo.sourceModeInfoIdx = halfFromClassic(source_index);
    path.targetInfo.desktopModeInfoIdx = kNoHalfIndex;
    path.targetInfo.targetModeInfoIdx = halfFromClassic(target_index);
    path.flags |= DISPLAYCONFIG_PATH_SUPPORT_VIRTUAL_MODE;
  }
}

std::vector<DISPLAYCONFIG_PATH_INFO> splitToClassic(const std::vector<DISPLAYCONFIG_PATH_INFO>& paths) {
  std::vector<DISPLAYCONFIG_PATH_INFO> classic = paths;
  for (auto& path : classic) {
    // Read first for the same reason: writing the whole index overwrites both halves.
    const UINT32 source_half = path.sourceInfo.sourceModeInfoIdx;
    const UINT32 target_half = path.targetInfo.targetModeInfoIdx;
    path.sourceInfo.modeInfoIdx = classicFromHalf(source_half);
    path.targetInfo.modeInfoIdx = classicFromHalf(target_half);
    path.flags &= ~static_cast<UINT32>(DISPLAYCONFIG_PATH_SUPPORT_VIRTUAL_MODE);
  }
  return classic;
}

}  // namespace velkor::path_layout
