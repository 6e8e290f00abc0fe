#pragma once

// The device ids of one operation of the calling thread. On Windows a device id costs a SetupAPI
// search, a registry read and a hash, and one Apply reads the configuration a dozen times; within
// one operation a monitor device path keeps naming the same monitor, so its id is computed once.
// Outside a scope nothing is kept, as every operation of the display layer reads Windows afresh.

#include <cstddef>
#include <map>
#include <optional>
#include <string>

#include "display_settings/windows/operation_scope.h"

namespace velkor {

// Monitor device path -> device id.
struct DeviceIdMemory {
  std::map<std::string, std::string> ids;
};

/// Keeps the device ids computed on the calling thread for the lifetime of the outermost scope;
/// an inner scope shares the outer one's ids.
using ScopedDeviceIdCache = OperationScope<DeviceIdMemory>;

namespace device_id_cache {

/// The id kept for the monitor device path in the calling thread's scope; none outside a scope.
[[nodiscard]] std::optional<std::string> find(const std::string& device_path);

/// Keeps a non-empty id for a non-empty path while the calling thread has a scope open; an empty
/// answer may be a passing failure, so it is asked again next time.
void keep(const std::string& device_path, const std::string& device_id);

/// How many ids the calling thread's scope holds (0 outside a scope).
[[nodiscard]] std::size_t size();

}  // namespace device_id_cache
}  // namespace velkor
