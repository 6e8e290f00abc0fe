#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "display_settings/windows/orientation_memory.h"

namespace velkor {
namespace {

constexpr PathOrientation kPortrait{4, 2};  // turned by 270 degrees, centred
constexpr PathOrientation kLandscape{1, 1};

// What a display showed at the start of the operation stays; a later look at it (after Windows
// turned it around) changes nothing, and nothing outlives the scope.
TEST(OrientationMemory, KeepsTheFirstOrientationOfTheOutermostScope) {
  orientation_memory::keep("{dev-a}", kPortrait);
  EXPECT_EQ(orientation_memory::find("{dev-a}"), std::nullopt);
  {
    const ScopedOrientationMemory outer;
    orientation_memory::keep("{dev-a}", kPortrait);
    {
      const ScopedOrientationMemory inner;
      orientation_memory::keep("{dev-a}", kLandscape);
      orientation_memory::keep("", kLandscape);
    }
    const auto kept = orientation_memory::find("{dev-a}");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->rotation, kPortrait.rotation);
    EXPECT_EQ(kept->scaling, kPortrait.scaling);
    EXPECT_EQ(orientation_memory::find(""), std::nullopt);
    EXPECT_EQ(orientation_memory::find("{dev-c}"), std::nullopt);
  }
  const ScopedOrientationMemory next;
  EXPECT_EQ(orientation_memory::find("{dev-a}"), std::nullopt);
}

}  // namespace
}  // namespace velkor
