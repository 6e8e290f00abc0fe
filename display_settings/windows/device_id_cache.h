#pragma once

// The device ids of one operation of the calling thread. On Windows a device id costs a SetupAPI
// search, a registry read and a hash, and one Apply reads the configuration a dozen times; within
// one operation a monitor device path keeps naming the same monitor, so its id is computed once.
// Outside a scope nothing is kept, as every operation of the display layer reads Windows afresh.

#include <cstddef>
#include <map>
#include <optional>
#include <string>

namespace velkor {

namespace device_id_cache {

/// The id kept for the monitor device path in the calling thread's scope; none outside a scope.
[[nodiscard]] std::optional<std::string> find(const std::string& device_path);

/// Keeps a non-empty id for a non-empty path while the calling thread has a scope open; an empty
/// answer may be a passing failure, so it is asked again next time.
void keep(const std::string& device_path, const std::string& device_id);

/// How many ids the calling thread's scope holds (0 outside a scope).
[[nodiscard]] std::size_t size();

}  // namespace device_id_cache

/// Keeps the device ids computed on the calling thread for the lifetime of the outermost scope;
/// an inner scope shares the outer one's ids. Scopes end in reverse order, which scopes give.
class ScopedDeviceIdCache {
 public:
  ScopedDeviceIdCache();
  ~ScopedDeviceIdCache();

  ScopedDeviceIdCache(const ScopedDeviceIdCache&) = delete;
  ScopedDeviceIdCache& operator=(const ScopedDeviceIdCache&) = delete;
  ScopedDeviceIdCache(ScopedDeviceIdCache&&) = delete;
  ScopedDeviceIdCache& operator=(ScopedDeviceIdCache&&) = delete;

 private:
  friend std::optional<std::string> device_id_cache::find(const std::string& device_path);
  friend void device_id_cache::keep(const std::string& device_path, const std::string& device_id);
  friend std::size_t device_id_cache::size();

  // Used only while this is the thread's outermost scope.
  std::map<std::string, std::string> ids_;
};

}  // namespace velkor
