/*
 * Checks that device ids are remembered by path only while a ScopedDeviceIdCache is open, that
 * nested scopes share one store which ends with the outermost, and that a thread does not see the
 * store of another. keep() fills the store, while find() and size() show what it holds. Without an
 * open scope keep() stores nothing and reports nothing, so the scope has to come first.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>

#include "display_settings/windows/device_id_cache.h"

namespace velkor {
namespace {

const std::string kPath{"\\\\?\\DISPLAY#SIM0001#1&0&UID1"};

TEST(DeviceIdCache, KeepsIdsOnlyWhileTheOutermostScopeLives) {
  device_id_cache::keep(kPath, "{dev-a}");
  EXPECT_EQ(device_id_cache::find(kPath), std::nullopt);
  {
    const ScopedDeviceIdCache outer;
    device_id_cache::keep(kPath, "{dev-a}");
    {
      const ScopedDeviceIdCache inner;
      EXPECT_EQ(device_id_cache::find(kPath), "{dev-a}");
    }
    // The inner scope ending drops nothing of the outer one.
    EXPECT_EQ(device_id_cache::find(kPath), "{dev-a}");
  }
  // A new outermost scope starts empty, so an id cannot carry over from one operation to the next.
  const ScopedDeviceIdCache next;
  EXPECT_EQ(device_id_cache::find(kPath), std::nullopt);
  EXPECT_EQ(device_id_cache::size(), 0u);
}

struct KeepRow {
  const char* name;
  std::string path;
  std::string id;
  bool kept;
};

class DeviceIdCacheKeep : public ::testing::TestWithParam<KeepRow> {};

// An empty answer may be a passing failure of SetupAPI or the registry: it is asked again.
TEST_P(DeviceIdCacheKeep, KeepsOnlyAnIdOfAPath) {
  const auto& row = GetParam();
  const ScopedDeviceIdCache scope;
  device_id_cache::keep(row.path, row.id);
  EXPECT_EQ(device_id_cache::find(row.path).has_value(), row.kept);
  EXPECT_EQ(device_id_cache::size(), row.kept ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Rows, DeviceIdCacheKeep,
                         ::testing::Values(KeepRow{"id_of_a_path", kPath, "{dev-a}", true},
                                           KeepRow{"empty_id", kPath, "", false},
                                           KeepRow{"empty_path", "", "{dev-a}", false}),
                         [](const auto& info) { return std::string{info.param.name}; });

TEST(DeviceIdCache, BelongsToTheThreadThatOpenedIt) {
  const ScopedDeviceIdCache scope;
  device_id_cache::keep(kPath, "{dev-a}");
  // Starts with a value, so the nullopt checked below proves that the other thread really asked
  // and found nothing.
  std::optional<std::string> seen_by_other{"not asked"};
  std::thread other{[&] {
    seen_by_other = device_id_cache::find(kPath);
    const ScopedDeviceIdCache own;
    // The same path with another id: with a store shared by both threads, the last check could
    // find {dev-b}.
    device_id_cache::keep(kPath, "{dev-b}");
  }};
  other.join();
  EXPECT_EQ(seen_by_other, std::nullopt);
  EXPECT_EQ(device_id_cache::find(kPath), "{dev-a}");
}

}  // namespace
}  // namespace velkor
