#include "display_settings/windows/device_id_cache.h"

#include <map>

namespace velkor {

namespace {

struct ThreadCache {
  std::size_t depth{0};
  std::map<std::string, std::string> ids;
};

thread_local ThreadCache t_cache;

}  // namespace

ScopedDeviceIdCache::ScopedDeviceIdCache() { ++t_cache.depth; }

ScopedDeviceIdCache::~ScopedDeviceIdCache() {
  if (--t_cache.depth == 0) {
    t_cache.ids.clear();
  }
}

namespace device_id_cache {

std::optional<std::string> find(const std::string& device_path) {
  if (t_cache.depth == 0) {
    return std::nullopt;
  }
  const auto found = t_cache.ids.find(device_path);
  return found == t_cache.ids.end() ? std::nullopt : std::optional<std::string>{found->second};
}

void keep(const std::string& device_path, const std::string& device_id) {
  if (t_cache.depth == 0 || device_path.empty() || device_id.empty()) {
    return;
  }
  t_cache.ids.insert_or_assign(device_path, device_id);
}

std::size_t size() { return t_cache.depth == 0 ? 0 : t_cache.ids.size(); }

}  // namespace device_id_cache
}  // namespace velkor
