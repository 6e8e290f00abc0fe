/*
 * Keeps a cached state and a byte store in step: the constructor reads and parses the store once,
 * getState() answers from the cache, and persistState() changes the store before the cache, so a
 * failed write leaves the cache untouched.
 */
#include "display_settings/manager/persistent_state.h"

#include "display_settings/types/json.h"
#include "display_settings/types/logger.h"

#include <stdexcept>
#include <string>

namespace velkor {

namespace {

constexpr unsigned kStoredIndent{2};

}  // namespace

PersistentState::PersistentState(std::shared_ptr<SettingsPersistenceInterface> store, bool throw_on_load_error)
    : store_(std::move(store)) {
  if (!store_) {
    store_ = std::make_shared<NoopSettingsPersistence>();
  }

  std::string error_text;
  // No value means the read failed; zero bytes mean nothing was stored, which is no error and
  // leaves the cache empty.
  if (const auto bytes{store_->load()}; !bytes) {
    error_text = "Failed to load persistent settings!";
  } else if (!bytes->empty()) {
    cached_state_ = PersistedDisplayState{};
    const std::string text(bytes->begin(), bytes->end());
    std::string parse_error;
    if (!fromJson(text, *cached_state_, &parse_error)) {
      error_text = "Failed to parse persistent settings! Error:\n" + parse_error;
    }
  }

  if (!error_text.empty()) {
    if (throw_on_load_error) {
      throw std::runtime_error(error_text);
    }
    VELKOR_LOG(Error, error_text);
    // A failed parse may have filled part of the object, so it is dropped whole.
    cached_state_ = std::nullopt;
  }
}

const std::optional<PersistedDisplayState>& PersistentState::getState() const { return cached_state_; }

bool PersistentState::persistState(const std::optional<PersistedDisplayState>& state) {
  // Two absent states are equal too, so clearing an empty cache never reaches the store.
  if (cached_state_ == state) {
    return true;
  }

  if (!state) {
    if (!store_->clear()) {
      return false;
    }
    cached_state_ = std::nullopt;
    return true;
  }

  bool converted{false};
  const auto text{toJson(*state, kStoredIndent, &converted)};
  if (!converted) {
    VELKOR_LOG(Error, "Failed to serialize new persistent state! Error:\n" << text);
    return false;
  }
  if (!store_->store(std::vector<std::uint8_t>(text.begin(), text.end()))) {
    return false;
  }
  cached_state_ = state;
  return true;
}

}  // namespace velkor
