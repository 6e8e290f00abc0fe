#include "display_helper/edges/display_event_pump.h"

#include <windows.h>
#include <dbt.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "win32/testing/wait_until.h"

namespace display_helper {
namespace {

using win32::testing::wait_until;

constexpr GUID kMonitorPowerOn = {0x02731015, 0x4510, 0x4526, {0x99, 0xE6, 0xE5, 0xA1, 0x7E, 0xBD, 0x1A, 0xEA}};
constexpr GUID kConsoleDisplayState = {0x6FE69556, 0x704A, 0x47A0, {0x8F, 0x24, 0xC2, 0x8D, 0x93, 0x6F, 0xDA, 0x47}};
// GUID_ACDC_POWER_SOURCE: a power setting that says nothing about the display.
constexpr GUID kOtherPowerSetting = {0x5D3E9A59, 0xE9D5, 0x4B00, {0xA6, 0xBD, 0xFF, 0x34, 0xFF, 0x51, 0x65, 0x48}};

// A pump's window and its messages come from Wine's desktop, which starts slowly on a loaded
// machine: every wait here allows more than the usual patience.
constexpr std::chrono::seconds kDesktopWait{30};

// Reasons a pump delivered, collected from its thread.
class ReasonLog {
 public:
  // The callback captures this, so the log must outlive the pump's use of it. The tests declare
  // the log before the pump, which makes it the later of the two to be destroyed. The reason is
  // copied into a string, so its pointer need not stay valid after the call.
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

// The first window of a Wine prefix starts its desktop, which takes seconds on a loaded machine.
HWND wait_for_window(const DisplayEventPump& pump) {
  wait_until([&] { return pump.window_handle() != nullptr; }, kDesktopWait);
  return static_cast<HWND>(pump.window_handle());
}

constexpr GUID kMonitorInterface = {0xE6F07B5F, 0xEE97, 0x4A90, {0xB0, 0x76, 0x33, 0xF5, 0x7B, 0xF4, 0xEA, 0xA7}};
constexpr GUID kVolumeInterface = {0x53F5630D, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};

// What lParam points at, laid out as Windows delivers it.
class Payload {
 public:
  // A POWERBROADCAST_SETTING with a 32-bit value.
  static Payload power(const GUID& setting, DWORD value, DWORD length = sizeof(DWORD)) {
    // Data is declared as a single byte at the end of the structure, so a further DWORD is
    // reserved for the value. With a 24-byte structure that makes 28 bytes, which the constructor
    // rounds up to four words.
    Payload payload(sizeof(POWERBROADCAST_SETTING) + sizeof(DWORD));
    auto* header = reinterpret_cast<POWERBROADCAST_SETTING*>(payload.data());
    header->PowerSetting = setting;
    // The length can be smaller than the value that is written. The short_payload row claims 2
    // bytes while all four are present, so only a check of DataLength can reject it.
    header->DataLength = length;
    std::memcpy(header->Data, &value, sizeof(value));
    return payload;
  }
  // A device-interface broadcast of that interface class.
  static Payload device_interface(const GUID& interface_class) {
    Payload payload(sizeof(DEV_BROADCAST_DEVICEINTERFACE_W) + 64 * sizeof(wchar_t));
    auto* header = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(payload.data());
    header->dbcc_size = static_cast<DWORD>(payload.words_.size() * sizeof(std::uint64_t));
    header->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    // The name below is the same monitor path for every class, which leaves the class GUID as the
    // only thing that tells a monitor from a volume interface.
    header->dbcc_classguid = interface_class;
    std::wcscpy(header->dbcc_name, L"\\\\?\\DISPLAY#SIM0001#1&2&0&UID1#{e6f07b5f-ee97-4a90-b076-33f57bf4eaa7}");
    return payload;
  }
  // A volume broadcast: another device type altogether.
  static Payload volume() {
    Payload payload(sizeof(DEV_BROADCAST_VOLUME));
    // Volume and interface broadcasts begin with the same size, type and reserved fields. A
    // receiver has to read the device type before it treats the rest as an interface with a class
    // GUID.
    auto* header = reinterpret_cast<DEV_BROADCAST_VOLUME*>(payload.data());
    header->dbcv_size = sizeof(DEV_BROADCAST_VOLUME);
    header->dbcv_devicetype = DBT_DEVTYP_VOLUME;
    header->dbcv_unitmask = 1u << 4;
    return payload;
  }

  // Points into words_, so it is valid only while this payload lives. That is enough for
  // SendMessageW, which returns after the message is handled; a posted message could be read too
  // late.
  [[nodiscard]] LPARAM lparam() const { return reinterpret_cast<LPARAM>(words_.data()); }

 private:
  // Storage is counted in 64-bit words to align the structures cast onto it, and zeroed so that
  // unset fields read as 0. A request for 20 bytes gives (20 + 7) / 8 = 3 words.
  explicit Payload(std::size_t bytes) : words_((bytes + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t), 0) {}
  void* data() { return words_.data(); }
  std::vector<std::uint64_t> words_;
};

struct Message {
  UINT message;
  WPARAM wparam;
  std::optional<Payload> payload;

  void send_to(HWND window) const { SendMessageW(window, message, wparam, payload ? payload->lparam() : 0); }
};

Message monitor_power(DWORD value) {
  return {WM_POWERBROADCAST, PBT_POWERSETTINGCHANGE, Payload::power(kMonitorPowerOn, value)};
}
// GUID_CONSOLE_DISPLAY_STATE: 0 off, 1 on, 2 dimmed.
Message console_display(DWORD value) {
  return {WM_POWERBROADCAST, PBT_POWERSETTINGCHANGE, Payload::power(kConsoleDisplayState, value)};
}
Message monitor_arrival() { return {WM_DEVICECHANGE, DBT_DEVICEARRIVAL, Payload::device_interface(kMonitorInterface)}; }

// The name becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores. The expected list leaves out the closing display change, which the test adds
// itself.
struct MessageRow {
  const char* name;
  std::vector<Message> messages;
  std::vector<std::string> expected;
};

class EventPumpMessageTest : public ::testing::TestWithParam<MessageRow> {};

TEST_P(EventPumpMessageTest, DeliveredMessagesGiveTheirReasons) {
  const auto& row = GetParam();
  ReasonLog log;
  DisplayEventPump pump;
  pump.start(log.callback());
  const HWND window = wait_for_window(pump);
  ASSERT_NE(window, nullptr);

  for (const auto& message : row.messages) {
    message.send_to(window);
  }
  // A second, known event marks the end of what the first produced.
  SendMessageW(window, WM_DISPLAYCHANGE, 32, MAKELPARAM(1920, 1080));
  pump.stop();

  // The row is const, so the end marker goes into a copy. A row that expects nothing must
  // therefore log exactly one wm_displaychange, and the display_change row two.
  auto expected = row.expected;
  expected.emplace_back("wm_displaychange");
  EXPECT_EQ(log.reasons(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, EventPumpMessageTest,
    ::testing::Values(
        MessageRow{"display_change", {{WM_DISPLAYCHANGE, 32, std::nullopt}}, {"wm_displaychange"}},
        MessageRow{"monitor_arrival", {monitor_arrival()}, {"wm_devicechange"}},
        // A top-level window hears every device of the machine: only monitors coming back count.
        MessageRow{"volume_interface_arrival",
                   {{WM_DEVICECHANGE, DBT_DEVICEARRIVAL, Payload::device_interface(kVolumeInterface)}},
                   {}},
        MessageRow{"volume_arrival", {{WM_DEVICECHANGE, DBT_DEVICEARRIVAL, Payload::volume()}}, {}},
        MessageRow{"arrival_without_details", {{WM_DEVICECHANGE, DBT_DEVICEARRIVAL, std::nullopt}}, {}},
        MessageRow{"monitor_remove_complete",
                   {{WM_DEVICECHANGE, DBT_DEVICEREMOVECOMPLETE, Payload::device_interface(kMonitorInterface)}},
                   {}},
        MessageRow{"devnodes_changed", {{WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, std::nullopt}}, {}},
        MessageRow{"device_query_remove",
                   {{WM_DEVICECHANGE, DBT_DEVICEQUERYREMOVE, Payload::device_interface(kMonitorInterface)}},
                   {}},
        // Registering for the setting makes Windows report its current value at once: a state,
        // not an event. Only a change from off to on is one.
        MessageRow{"first_report_on_is_the_current_state", {monitor_power(1)}, {}},
        MessageRow{"off_then_on", {monitor_power(0), monitor_power(1)}, {"power_monitor_on"}},
        MessageRow{"on_off_on", {monitor_power(1), monitor_power(0), monitor_power(1)}, {"power_monitor_on"}},
        MessageRow{"on_again_is_no_change", {monitor_power(1), monitor_power(1)}, {}},
        MessageRow{"off_then_dimmed_counts_as_on", {monitor_power(0), monitor_power(2)}, {"power_monitor_on"}},
        MessageRow{"monitor_off", {monitor_power(1), monitor_power(0)}, {}},
        MessageRow{
            "other_power_setting",
            {monitor_power(0), {WM_POWERBROADCAST, PBT_POWERSETTINGCHANGE, Payload::power(kOtherPowerSetting, 1)}},
            {}},
        MessageRow{
            "short_payload",
            {monitor_power(0), {WM_POWERBROADCAST, PBT_POWERSETTINGCHANGE, Payload::power(kMonitorPowerOn, 1, 2)}},
            {}},
        MessageRow{"no_setting", {monitor_power(0), {WM_POWERBROADCAST, PBT_POWERSETTINGCHANGE, std::nullopt}}, {}},
        // The console display state, which Windows 8 and later send beside the monitor power.
        MessageRow{"console_first_report_is_the_current_state", {console_display(1)}, {}},
        MessageRow{"console_off_then_on", {console_display(0), console_display(1)}, {"power_monitor_on"}},
        MessageRow{"console_dimmed_then_on", {console_display(2), console_display(1)}, {"power_monitor_on"}},
        MessageRow{"console_off_then_dimmed", {console_display(0), console_display(2)}, {}},
        MessageRow{
            "console_on_dimmed_on", {console_display(1), console_display(2), console_display(1)}, {"power_monitor_on"}},
        MessageRow{"console_undocumented_value", {console_display(0), console_display(3)}, {}},
        // Both settings report the one change: it counts once, in either order.
        MessageRow{"both_report_off_then_on",
                   {monitor_power(0), console_display(0), monitor_power(1), console_display(1)},
                   {"power_monitor_on"}},
        MessageRow{"both_report_on_console_first",
                   {monitor_power(0), console_display(0), console_display(1), monitor_power(1)},
                   {"power_monitor_on"}},
        // The monitor power says on for a dimmed display; the console state tells the dim apart.
        MessageRow{"dimmed_display_is_not_on_again",
                   {monitor_power(1), console_display(1), console_display(2), monitor_power(1)},
                   {}},
        MessageRow{"resume_is_not_monitor_on",
                   {monitor_power(0), {WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, Payload::power(kMonitorPowerOn, 1)}},
                   {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A message-only window never hears a broadcast, on Windows as here; the pump's window does. A
// broadcast visits one top-level window after another and gives up on one that does not answer
// within its time-out, so on a loaded machine one may pass the pump by: the test broadcasts until
// the pump has heard it, within a deadline.
TEST(EventPumpBroadcasts, ADisplayChangeBroadcastToAllTopLevelWindowsReachesThePump) {
  ReasonLog log;
  DisplayEventPump pump;
  pump.start(log.callback());
  const HWND window = wait_for_window(pump);
  ASSERT_NE(window, nullptr);
  // The pump's thread answers sent messages once it is in its message loop.
  DWORD_PTR ignored = 0;
  ASSERT_TRUE(wait_until([&] { return SendMessageTimeoutW(window, WM_NULL, 0, 0, SMTO_NORMAL, 1000, &ignored) != 0; },
                         kDesktopWait));
  SendMessageTimeoutW(HWND_BROADCAST, WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 0, SMTO_ABORTIFHUNG, 5000, &ignored);
  const bool heard = wait_until(
      [&] {
        SendMessageTimeoutW(HWND_BROADCAST, WM_DISPLAYCHANGE, 32, MAKELPARAM(1920, 1080), SMTO_ABORTIFHUNG, 5000,
                            &ignored);
        return !log.reasons().empty();
      },
      kDesktopWait);
  pump.stop();
  EXPECT_TRUE(heard);
  const auto reasons = log.reasons();
  // Nothing but display changes: the device-node broadcast is no monitor arriving.
  EXPECT_EQ(std::count(reasons.begin(), reasons.end(), "wm_displaychange"),
            static_cast<std::ptrdiff_t>(reasons.size()));
}

TEST(EventPumpBroadcasts, ThePumpsWindowIsHiddenAndTopLevel) {
  ReasonLog log;
  DisplayEventPump pump;
  pump.start(log.callback());
  const HWND window = wait_for_window(pump);
  ASSERT_NE(window, nullptr);
  // For a top-level window GA_PARENT gives the desktop window, which a message-only window does
  // not have as its parent.
  EXPECT_EQ(GetAncestor(window, GA_PARENT), GetDesktopWindow());
  EXPECT_FALSE(IsWindowVisible(window));
  pump.stop();
}

// The off report comes before the restart and the on report after it. A state kept across stop
// would make that pair an off-to-on change and log power_monitor_on.
TEST(EventPumpLifecycle, ARestartTakesTheFirstPowerReportAsTheStateAgain) {
  ReasonLog log;
  DisplayEventPump pump;
  pump.start(log.callback());
  HWND window = wait_for_window(pump);
  ASSERT_NE(window, nullptr);
  monitor_power(0).send_to(window);
  pump.stop();
  pump.start(log.callback());
  window = wait_for_window(pump);
  ASSERT_NE(window, nullptr);
  monitor_power(1).send_to(window);
  pump.stop();
  EXPECT_TRUE(log.reasons().empty());
}

// Stop must be harmless before any start and when repeated, and notify without a callback must
// simply return.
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
  // The handle is kept from before the stop so that IsWindow can show the window itself is gone,
  // not just the pump's record of it.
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
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20)) << "round " << round;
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
  // Windows may reuse a handle value, so equal handles are accepted. The check fails only when the
  // first window still exists beside a different second one.
  EXPECT_FALSE(IsWindow(first_window) && first_window != second_window);

  monitor_arrival().send_to(second_window);
  pump.stop();
  EXPECT_TRUE(first.reasons().empty());
  EXPECT_EQ(second.reasons(), std::vector<std::string>{"wm_devicechange"});
}

TEST(EventPumpLifecycle, ThrowingCallbackKeepsThePumpRunning) {
  ReasonLog log;
  // Counted in the callback and compared only after stop. The first event throws and the second is
  // logged, so two calls leave one reason.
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
  monitor_arrival().send_to(window);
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
        // Threads 0 and 2 start the pump on even rounds while 1 and 3 stop it, and on odd rounds
        // they swap, so both calls keep overlapping.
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
  // The loop may leave the pump running or stopped, and a start must work from either state.
  pump.start(log.callback());
  const HWND window = wait_for_window(pump);
  ASSERT_NE(window, nullptr);
  SendMessageW(window, WM_DISPLAYCHANGE, 32, 0);
  pump.stop();
  EXPECT_EQ(log.reasons(), std::vector<std::string>{"wm_displaychange"});
}

}  // namespace
}  // namespace display_helper
