#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace velkor {

// A byte store for the settings manager's persisted state.
class SettingsPersistenceInterface {
 public:
  virtual ~SettingsPersistenceInterface() = default;
  // Replaces what was stored with the whole text; true when stored.
  virtual bool store(const std::vector<std::uint8_t>& data) = 0;
  // Absent: reading failed. Present and empty: nothing stored. Otherwise the bytes last stored.
  [[nodiscard]] virtual std::optional<std::vector<std::uint8_t>> load() const = 0;
  // True when the store is empty afterwards.
  virtual bool clear() = 0;
};

// Keeps nothing, so a state built over it always starts with nothing remembered.
class NoopSettingsPersistence : public SettingsPersistenceInterface {
 public:
  bool store(const std::vector<std::uint8_t>& /*data*/) override { return true; }
  [[nodiscard]] std::optional<std::vector<std::uint8_t>> load() const override { return std::vector<std::uint8_t>{}; }
  bool clear() override { return true; }
};

}  // namespace velkor
