#include "display_settings/windows/device_id_cache.h"

namespace velkor {

namespace {

// The outermost scope of the calling thread, which owns the ids; a plain pointer, because the
// static mingw runtime can crash destroying a thread_local object at thread exit.
thread_local ScopedDeviceIdCache* t_outermost = nullptr;

}  // namespace

ScopedDeviceIdCache::ScopedDeviceIdCache() {
  if (t_outermost == nullptr) {
    t_outermost = this;
  }
}

ScopedDeviceIdCache::~ScopedDeviceIdCache() {
  if (t_outermost == this) {
    t_outermost = nullptr;
  }
}

namespace device_id_cache {

std::optional<std::string> find(const std::string& device_path) {
  if (t_outermost == nullptr) {
    return std::nullopt;
  }
  const auto found = t_outermost->ids_.find(device_path);
  return found == t_outermost->ids_.end() ? std::nullopt : std::optional<std::string>{found->second};
}

void keep(const std::string& device_path, const std::string& device_id) {
  if (t_outermost == nullptr || device_path.empty() || device_id.empty()) {
    return;
  }
  t_outermost->ids_.insert_or_assign(device_path, device_id);
}

std::size_t size() { return t_outermost == nullptr ? 0 : t_outermost->ids_.size(); }

}  // namespace device_id_cache
}  // namespace velkor
