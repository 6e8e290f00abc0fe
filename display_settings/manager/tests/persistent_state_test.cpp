/*
 * Checks how PersistentState keeps an in-memory record in step with the store behind it. The
 * constructor loads once and either logs or throws on failure; persistState then serialises a new
 * state, hands it to the store, and changes the cached copy only if the store accepts. The strict
 * mock store fails a test on any call that was not expected, which is how skipped writes and
 * clears are proved.
 */
#include "display_settings/manager/persistent_state.h"

#include "display_settings/testing/log_capture.h"
#include "display_settings/testing/mock_settings_persistence.h"
#include "display_settings/types/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

namespace velkor {
namespace {

using ::testing::_;
using ::testing::HasSubstr;
using testing::LogCapture;
using testing::MockSettingsPersistence;
using ::testing::Return;
using ::testing::StartsWith;
using ::testing::StrictMock;
using Bytes = std::vector<std::uint8_t>;

// The parameter gives states that differ in one field, enough to make them unequal. The nullopt
// HDR state for A makes the round trip cover a display without a value.
PersistedDisplayState sampleState(const std::string& primary = "A") {
  PersistedDisplayState state;
  state.initial.topology = {{"A"}, {"B"}};
  state.initial.primary_devices = {"A"};
  state.modified.topology = {{"B"}};
  state.modified.original_primary_device = primary;
  state.modified.original_hdr_states = {{"B", HdrState::Disabled}, {"A", std::nullopt}};
  return state;
}

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The two-space indentation is part of what is checked: the store must receive exactly these
// bytes.
std::string storedText(const PersistedDisplayState& state) { return toJson(state, 2U); }

struct LoadCase {
  const char* name;
  // nullopt stands for a failed read, while empty bytes mean that nothing was stored, which is no
  // error.
  std::optional<Bytes> stored;
  bool loads_state;
  const char* error_prefix;  // empty: loads without error
};

class PersistentStateLoad : public ::testing::TestWithParam<LoadCase> {};

TEST_P(PersistentStateLoad, LogsOrThrowsAsAsked) {
  const auto& row{GetParam()};
  // Each row runs in both modes with a fresh store, since the constructor reads it exactly once.
  for (const bool throw_on_load_error : {false, true}) {
    auto store{std::make_shared<StrictMock<MockSettingsPersistence>>()};
    EXPECT_CALL(*store, load()).WillOnce(Return(row.stored));
    LogCapture log;
    const std::string prefix{row.error_prefix};
    if (prefix.empty()) {
      const PersistentState state{store, throw_on_load_error};
      EXPECT_EQ(state.getState().has_value(), row.loads_state);
      if (row.loads_state) {
        EXPECT_EQ(*state.getState(), sampleState());
      }
      EXPECT_EQ(log.countAtOrAbove(Logger::LogLevel::Warning), 0U);
    } else if (throw_on_load_error) {
      // Caught by hand because the message has to be checked too. Reaching ADD_FAILURE means the
      // constructor swallowed the error.
      try {
        const PersistentState state{store, true};
        ADD_FAILURE() << "no exception";
      } catch (const std::runtime_error& error) {
        EXPECT_THAT(error.what(), StartsWith(prefix));
      }
    } else {
      const PersistentState state{store, false};
      // With throwing off the object stays usable but holds no state, and the error is logged
      // exactly once.
      EXPECT_FALSE(state.getState());
      ASSERT_EQ(log.lines().size(), 1U);
      EXPECT_EQ(log.lines()[0].level, Logger::LogLevel::Error);
      EXPECT_THAT(log.lines()[0].text, StartsWith(prefix));
    }
  }
}

// "{}" is valid JSON but lacks the fields of a state, so it is an error, unlike empty bytes.
INSTANTIATE_TEST_SUITE_P(
    velkor_manager_persistent_state, PersistentStateLoad,
    ::testing::Values(LoadCase{"NothingStored", Bytes{}, false, ""},
                      LoadCase{"StoredState", bytesOf(storedText(sampleState())), true, ""},
                      LoadCase{"ReadFailure", std::nullopt, false, "Failed to load persistent settings!"},
                      LoadCase{"EmptyObject", bytesOf("{}"), false,
                               "Failed to parse persistent settings! Error:\n[json"},
                      LoadCase{"NotJson", bytesOf("not json"), false,
                               "Failed to parse persistent settings! Error:\n[json.exception.parse_error"}),
    [](const auto& info) { return std::string{info.param.name}; });

class velkor_manager_persistent_store : public ::testing::Test {
 protected:
  velkor_manager_persistent_store() {
    // The load expectation has to be in place before PersistentState is constructed, because the
    // constructor already reads the store.
    EXPECT_CALL(*store, load()).WillOnce(Return(Bytes{}));
    state = std::make_unique<PersistentState>(store, true);
  }

  std::shared_ptr<StrictMock<MockSettingsPersistence>> store{std::make_shared<StrictMock<MockSettingsPersistence>>()};
  std::unique_ptr<PersistentState> state;
};

// No clear() is expected, so the strict mock would fail the test if one were made for an already
// empty cache.
TEST_F(velkor_manager_persistent_store, ClearingNothingCallsNothing) { EXPECT_TRUE(state->persistState(std::nullopt)); }

TEST_F(velkor_manager_persistent_store, StoresTheIndentedTextOnceAndSkipsAnEqualState) {
  EXPECT_CALL(*store, store(bytesOf(storedText(sampleState())))).WillOnce(Return(true));
  EXPECT_TRUE(state->persistState(sampleState()));
  // WillOnce allows a single store call: the second, equal state must succeed without another
  // write.
  EXPECT_TRUE(state->persistState(sampleState()));
  EXPECT_EQ(state->getState(), sampleState());
}

TEST_F(velkor_manager_persistent_store, RefusedStoreKeepsThePreviousState) {
  EXPECT_CALL(*store, store(_)).WillOnce(Return(true)).WillOnce(Return(false));
  ASSERT_TRUE(state->persistState(sampleState("A")));
  EXPECT_FALSE(state->persistState(sampleState("B")));
  // The refused "B" neither replaces the cached "A" nor empties it.
  EXPECT_EQ(state->getState(), sampleState("A"));
}

TEST_F(velkor_manager_persistent_store, ClearEmptiesCacheOnlyWhenTheStoreAgrees) {
  EXPECT_CALL(*store, store(_)).WillOnce(Return(true));
  ASSERT_TRUE(state->persistState(sampleState()));
  // A refused clear keeps the cached state, so the same request can be repeated and then goes
  // through.
  EXPECT_CALL(*store, clear()).WillOnce(Return(false)).WillOnce(Return(true));
  EXPECT_FALSE(state->persistState(std::nullopt));
  EXPECT_EQ(state->getState(), sampleState());
  EXPECT_TRUE(state->persistState(std::nullopt));
  EXPECT_FALSE(state->getState());
}

TEST_F(velkor_manager_persistent_store, UnserialisableStateIsRefusedBeforeTheStore) {
  LogCapture log;
  auto bad{sampleState()};
  // These bytes are not valid UTF-8, so the JSON library throws while writing them. The strict
  // store expects no call, and the cache stays empty.
  bad.modified.original_primary_device = "\xff\xfe";
  EXPECT_FALSE(state->persistState(bad));
  EXPECT_FALSE(state->getState());
  ASSERT_EQ(log.lines().size(), 1U);
  EXPECT_THAT(log.lines()[0].text, StartsWith("Failed to serialize new persistent state! Error:\n[json.exception."));
}

// Without a store there is nothing to load or write, and persistState succeeds on the cache alone.
TEST(velkor_manager_persistent_state, NullStoreKeepsStateInMemory) {
  PersistentState state{nullptr, true};
  EXPECT_FALSE(state.getState());
  EXPECT_TRUE(state.persistState(sampleState()));
  EXPECT_EQ(state.getState(), sampleState());
}

}  // namespace
}  // namespace velkor
