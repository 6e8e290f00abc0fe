/*
 * Pins the contract of the two do-nothing collaborators through their interfaces: the audio
 * context tracks a flag, and the persistence accepts writes yet loads as empty.
 */
#include <gtest/gtest.h>

#include <memory>

#include "display_settings/types/audio_context.h"
#include "display_settings/types/settings_persistence.h"

namespace velkor {
namespace {

TEST(NoopAudioContextTest, RemembersOnlyTheCapturedFlag) {
  std::shared_ptr<AudioContextInterface> context = std::make_shared<NoopAudioContext>();
  EXPECT_FALSE(context->isCaptured());
  // Releasing before any capture is allowed and leaves the flag false.
  context->release();
  EXPECT_FALSE(context->isCaptured());
  EXPECT_TRUE(context->capture());
  EXPECT_TRUE(context->isCaptured());
  context->release();
  EXPECT_FALSE(context->isCaptured());
}

TEST(NoopSettingsPersistenceTest, StoresNothingAndAlwaysLoadsEmpty) {
  std::shared_ptr<SettingsPersistenceInterface> store = std::make_shared<NoopSettingsPersistence>();
  const auto before = store->load();
  ASSERT_TRUE(before.has_value());
  EXPECT_TRUE(before->empty());
  // Success here does not mean the bytes were kept: the next load must still give an engaged,
  // empty buffer.
  EXPECT_TRUE(store->store({0x7B, 0x7D}));
  const auto after = store->load();
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(after->empty());
  EXPECT_TRUE(store->clear());
}

}  // namespace
}  // namespace velkor
