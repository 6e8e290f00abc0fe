/*
 * Builds display paths and modes from plain numbers and scripts the answers of the two display
 * configuration calls. A test fills the path and mode lists, queues one answer per expected call,
 * and install() routes the fake's two functions to this object. A call is logged with its flags
 * and then takes the front answer of its queue, so a test can check the number, order and
 * arguments of the calls afterwards. A call beyond the script fails the test.
 */
#pragma once

// Paths and modes for the layer's tests, and a scripted display configuration query.

#include <windows.h>

#include <deque>
#include <string>
#include <vector>

#include "display_settings/testing/fake_platform_api.h"

namespace velkor::testing {

// One adapter serves both ends of the path. The mode words are stored raw, so the caller picks the
// layout: 0x0001FFFF means source mode 1 without a clone group in the split layout, but one plain
// index in the classic one.
inline DISPLAYCONFIG_PATH_INFO makePath(DWORD adapter_low, LONG adapter_high, UINT32 source_id, UINT32 target_id,
                                        UINT32 source_mode_word, UINT32 target_mode_word, UINT32 flags) {
  DISPLAYCONFIG_PATH_INFO path{};
  path.sourceInfo.adapterId = {adapter_low, adapter_high};
  path.sourceInfo.id = source_id;
  path.sourceInfo.modeInfoIdx = source_mode_word;
  path.targetInfo.adapterId = {adapter_low, adapter_high};
  path.targetInfo.id = target_id;
  path.targetInfo.modeInfoIdx = target_mode_word;
  path.flags = flags;
  return path;
}

// The mode's adapterId stays zero, so a test that matches modes to paths by adapter has to set it
// itself.
inline DISPLAYCONFIG_MODE_INFO makeSourceMode(UINT32 id, UINT32 width, UINT32 height, LONG x, LONG y) {
  DISPLAYCONFIG_MODE_INFO mode{};
  mode.infoType = DISPLAYCONFIG_MODE_INFO_TYPE_SOURCE;
  mode.id = id;
  mode.sourceMode.width = width;
  mode.sourceMode.height = height;
  mode.sourceMode.pixelFormat = DISPLAYCONFIG_PIXELFORMAT_32BPP;
  mode.sourceMode.position = {x, y};
  return mode;
}

inline DISPLAYCONFIG_MODE_INFO makeModeOfType(UINT32 id, DISPLAYCONFIG_MODE_INFO_TYPE type) {
  DISPLAYCONFIG_MODE_INFO mode{};
  mode.infoType = type;
  mode.id = id;
  return mode;
}

// The display configuration of a machine, answered in the layout of the flags asked with: a query
// with QDC_VIRTUAL_MODE_AWARE gets the split words, one without it the classic ones.
struct ScriptedDisplayConfig {
  // The counts are handed out only with ERROR_SUCCESS; with another code the caller's counts stay
  // as they were.
  struct SizeAnswer {
    LONG code;
    UINT32 paths;
    UINT32 modes;
  };
  struct QueryAnswer {
    LONG code;
    // On ERROR_INSUFFICIENT_BUFFER, the counts the call leaves behind (0 = as passed in).
    UINT32 required_paths = 0;
    UINT32 required_modes = 0;
  };

  std::vector<DISPLAYCONFIG_PATH_INFO> split_paths;
  std::vector<DISPLAYCONFIG_PATH_INFO> classic_paths;
  std::vector<DISPLAYCONFIG_MODE_INFO> modes;
  std::deque<SizeAnswer> sizes;
  std::deque<QueryAnswer> queries;
  std::vector<std::string> calls;

  // Both functions keep a pointer to this object, so it must stay alive and in place for as long
  // as the fake may be called.
  void install(FakePlatformApi& fake) {
    fake.api.getDisplayConfigBufferSizes = [this](UINT32 flags, UINT32* path_count, UINT32* mode_count) {
      calls.push_back("sizes " + hex(flags));
      if (sizes.empty()) {
        ADD_FAILURE() << "unscripted GetDisplayConfigBufferSizes";
        return static_cast<LONG>(ERROR_GEN_FAILURE);
      }
      const SizeAnswer answer = sizes.front();
      sizes.pop_front();
      if (answer.code == ERROR_SUCCESS) {
        *path_count = answer.paths;
        *mode_count = answer.modes;
      }
      return answer.code;
    };
    fake.api.queryDisplayConfig = [this](UINT32 flags, UINT32* path_count, DISPLAYCONFIG_PATH_INFO* paths,
                                         UINT32* mode_count, DISPLAYCONFIG_MODE_INFO* mode_buffer,
                                         DISPLAYCONFIG_TOPOLOGY_ID*) {
      // Logged before the counts are changed, so the text holds what the caller passed in, such as
      // "query 0x12 p=2 m=3".
      calls.push_back("query " + hex(flags) + " p=" + std::to_string(*path_count) +
                      " m=" + std::to_string(*mode_count));
      if (queries.empty()) {
        ADD_FAILURE() << "unscripted QueryDisplayConfig";
        return static_cast<LONG>(ERROR_GEN_FAILURE);
      }
      const QueryAnswer answer = queries.front();
      queries.pop_front();
      if (answer.code == ERROR_INSUFFICIENT_BUFFER) {
        if (answer.required_paths != 0) {
          *path_count = answer.required_paths;
        }
        if (answer.required_modes != 0) {
          *mode_count = answer.required_modes;
        }
        return answer.code;
      }
      if (answer.code != ERROR_SUCCESS) {
        return answer.code;
      }
      const auto& source = (flags & QDC_VIRTUAL_MODE_AWARE) != 0 ? split_paths : classic_paths;
      // A scripted success still needs room: with 3 paths to return and a passed count of 2, the
      // copy below would run past the caller's buffer.
      if (*path_count < source.size() || *mode_count < modes.size()) {
        ADD_FAILURE() << "query buffers too small for the scripted answer";
        return static_cast<LONG>(ERROR_INSUFFICIENT_BUFFER);
      }
      std::copy(source.begin(), source.end(), paths);
      std::copy(modes.begin(), modes.end(), mode_buffer);
      *path_count = static_cast<UINT32>(source.size());
      *mode_count = static_cast<UINT32>(modes.size());
      return static_cast<LONG>(ERROR_SUCCESS);
    };
  }

  static std::string hex(UINT32 value) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%x", static_cast<unsigned>(value));
    return text;
  }
};

}  // namespace velkor::testing
