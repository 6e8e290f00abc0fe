#include "display_helper/edges/display_event_pump.h"

#include <windows.h>
#include <dbt.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace display_helper {
namespace {

constexpr GUID kMonitorPowerOn = {0x02731015, 0x4510, 0x4526, {0x99, 0xE6, 0xE5, 0xA1, 0x7E, 0xBD, 0x1A, 0xEA}};
constexpr GUID kOtherPowerSetting = {0x6FE69556, 0x704A, 0x47A0, {0x8F, 0x24, 0xC2, 0x8D, 0x93, 0x6F, 0xDA, 0x47}};

// Reasons a pump delivered, collected from its thread.
class ReasonLog {
 public:
  DisplayEventPump::Callback callback() {
    return [this](const char* reason) {
      const std::lock_guard lock(mutex_);
      reasons_.emplace_back(reason);
    };
  }
  std::vector<std::string> reasons() {
    const std::lock_guard lock(mutex_);
    return reasons_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> reasons_;
};

HWND wait_for_window(const DisplayEventPump& pump) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (void* window = pump.window_handle()) {
      return static_cast<HWND>(window);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return nullptr;
}

// A POWERBROADCAST_SETTING with a 32-bit payload, laid out as Windows delivers it.
struct PowerSettingMessage {
  explicit PowerSettingMessage(const GUID& setting, DWORD value, DWORD length = sizeof(DWORD)) {
    auto* header = reinterpret_cast<POWERBROADCAST_SETTING*>(bytes);
    header->PowerSetting = setting;
    header->DataLength = length;
    std::memcpy(header->Data, &value, sizeof(value));
  }
  alignas(POWERBROADCAST_SETTING) unsigned char bytes[sizeof(POWERBROADCAST_SETTING) + sizeof(DWORD)] = {};
};

struct MessageRow {
  const char* name;
  UINT message;
  WPARAM wparam;
  std::optional<PowerSettingMessage> power;  // lParam points at it when set
  const char* expected;                      // null: no reason
};

class EventPumpMessageTest : public ::testing::TestWithParam<MessageRow> {};

TEST_P(EventPumpMessageTest, DeliveredMessageGivesItsReason) {
  auto row = GetParam();
  ReasonLog log;
  DisplayEventPump pump;
  pump.start(log.callback());
  const HWND window = wait_for_window(pump);
  ASSERT_NE(window, nullptr);

  const LPARAM lparam = row.power ? reinterpret_cast<LPARAM>(row.power->bytes) : 0;
  SendMessageW(window, row.message, row.wparam, lparam);
  // A second, known event marks the end of what the first produced.
  SendMessageW(window, WM_DISPLAYCHANGE, 32, MAKELPARAM(1920, 1080));
  pump.stop();

  std::vector<std::string> expected;
  if (row.expected != nullptr) {
    expected.emplace_back(row.expected);
  }
  expected.emplace_back("wm_displaychange");
  EXPECT_EQ(log.reasons(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, EventPumpMessageTest,
    ::testing::Values(MessageRow{"display_change", WM_DISPLAYCHANGE, 32, std::nullopt, "wm_displaychange"},
                      MessageRow{"device_arrival", WM_DEVICECHANGE, DBT_DEVICEARRIVAL, std::nullopt, "wm_devicechange"},
                      MessageRow{"device_remove_complete", WM_DEVICECHANGE, DBT_DEVICEREMOVECOMPLETE, std::nullopt,
                                 "wm_devicechange"},
                      MessageRow{"devnodes_changed", WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, std::nullopt,
                                 "wm_devicechange"},
                      MessageRow{"device_query_remove", WM_DEVICECHANGE, DBT_DEVICEQUERYREMOVE, std::nullopt, nullptr},
                      MessageRow{"monitor_on", WM_POWERBROADCAST, PBT_POWERSETTINGCHANGE,
                                 PowerSettingMessage(kMonitorPowerOn, 1), "power_monitor_on"},
                      MessageRow{"monitor_dimmed_counts_as_on", WM_POWERBROADCAST, PBT_POWERSETTINGCHANGE,
                                 PowerSettingMessage(kMonitorPowerOn, 2), "power_monitor_on"},
                      MessageRow{"monitor_off", WM_POWERBROADCAST, PBT_POWERSETTINGCHANGE,
                                 PowerSettingMessage(kMonitorPowerOn, 0), nullptr},
                      MessageRow{"other_power_setting", WM_POWERBROADCAST, PBT_POWERSETTINGCHANGE,
                                 PowerSettingMessage(kOtherPowerSetting, 1), nullptr},
                      MessageRow{"short_payload", WM_POWERBROADCAST, PBT_POWERSETTINGCHANGE,
                                 PowerSettingMessage(kMonitorPowerOn, 1, 2), nullptr},
                      MessageRow{"no_setting", WM_POWERBROADCAST, PBT_POWERSETTINGCHANGE, std::nullopt, nullptr},
                      MessageRow{"resume_is_not_monitor_on", WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC,
                                 PowerSettingMessage(kMonitorPowerOn, 1), nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EventPumpLifecycle, StopOnIdlePumpOnlyDropsTheCallback) {
  ReasonLog log;
  DisplayEventPump pump;
  pump.stop();
  pump.stop();
  EXPECT_EQ(pump.window_handle(), nullptr);
  pump.notify("wm_displaychange");
  EXPECT_TRUE(log.reasons().empty());
}

TEST(EventPumpLifecycle, StoppedPumpHasNoWindowAndNoCallback) {
  ReasonLog log;
  DisplayEventPump pump;
  pump.start(log.callback());
  const HWND window = wait_for_window(pump);
  ASSERT_NE(window, nullptr);
  pump.notify("probe");
  pump.stop();
  EXPECT_EQ(pump.window_handle(), nullptr);
  EXPECT_FALSE(IsWindow(window));
  pump.notify("after_stop");
  EXPECT_EQ(log.reasons(), std::vector<std::string>{"probe"});
}

TEST(EventPumpLifecycle, StopRightAfterStartEndsTheThread) {
  for (int round = 0; round < 25; ++round) {
    ReasonLog log;
    DisplayEventPump pump;
    const auto started = std::chrono::steady_clock::now();
    pump.start(log.callback());
    pump.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << "round " << round;
    EXPECT_EQ(pump.window_handle(), nullptr);
  }
}

TEST(EventPumpLifecycle, RestartLeavesOneWindowFeedingTheLaterCallback) {
  ReasonLog first;
  ReasonLog second;
  DisplayEventPump pump;
  pump.start(first.callback());
  const HWND first_window = wait_for_window(pump);
  ASSERT_NE(first_window, nullptr);
  pump.start(second.callback());
  const HWND second_window = wait_for_window(pump);
  ASSERT_NE(second_window, nullptr);
  EXPECT_FALSE(IsWindow(first_window) && first_window != second_window);

  SendMessageW(second_window, WM_DEVICECHANGE, DBT_DEVICEARRIVAL, 0);
  pump.stop();
  EXPECT_TRUE(first.reasons().empty());
  EXPECT_EQ(second.reasons(), std::vector<std::string>{"wm_devicechange"});
}

TEST(EventPumpLifecycle, ThrowingCallbackKeepsThePumpRunning) {
  ReasonLog log;
  int calls = 0;
  DisplayEventPump pump;
  pump.start([&](const char* reason) {
    if (++calls == 1) {
      throw std::runtime_error("callback failed");
    }
    log.callback()(reason);
  });
  const HWND window = wait_for_window(pump);
  ASSERT_NE(window, nullptr);
  SendMessageW(window, WM_DISPLAYCHANGE, 32, 0);
  SendMessageW(window, WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 0);
  pump.stop();
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(log.reasons(), std::vector<std::string>{"wm_devicechange"});
}

TEST(EventPumpLifecycle, ConcurrentStartsAndStopsNeverShareTheThread) {
  ReasonLog log;
  DisplayEventPump pump;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&pump, &log, i] {
      for (int round = 0; round < 10; ++round) {
        if ((round + i) % 2 == 0) {
          pump.start(log.callback());
        } else {
          pump.stop();
        }
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  pump.start(log.callback());
  const HWND window = wait_for_window(pump);
  ASSERT_NE(window, nullptr);
  SendMessageW(window, WM_DISPLAYCHANGE, 32, 0);
  pump.stop();
  EXPECT_EQ(log.reasons(), std::vector<std::string>{"wm_displaychange"});
}

}  // namespace
}  // namespace display_helper
