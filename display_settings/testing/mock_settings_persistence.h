#pragma once

// GoogleMock of the byte store behind the settings manager's persistent state.

#include <gmock/gmock.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "display_settings/types/settings_persistence.h"

namespace velkor::testing {

class MockSettingsPersistence : public SettingsPersistenceInterface {
 public:
  MOCK_METHOD(bool, store, (const std::vector<std::uint8_t>&), (override));
  MOCK_METHOD(std::optional<std::vector<std::uint8_t>>, load, (), (const, override));
  MOCK_METHOD(bool, clear, (), (override));
};

}  // namespace velkor::testing
