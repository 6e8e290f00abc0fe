#include "display_settings/windows/device_id_cache.h"

namespace velkor::device_id_cache {

std::optional<std::string> find(const std::string& device_path) {
  const auto* memory = ScopedDeviceIdCache::current();
  if (memory == nullptr) {
    return std::nullopt;
  }
  const auto found = memory->ids.find(device_path);
  return found == memory->ids.end() ? std::nullopt : std::optional<std::string>{found->second};
}

void keep(const std::string& device_path, const std::string& device_id) {
  auto* memory = ScopedDeviceIdCache::current();
  if (memory == nullptr || device_path.empty() || device_id.empty()) {
    return;
  }
  memory->ids.insert_or_assign(device_path, device_id);
}

std::size_t size() {
  const auto* memory = ScopedDeviceIdCache::current();
  return memory == nullptr ? 0 : memory->ids.size();
}

}  // namespace velkor::device_id_cache
