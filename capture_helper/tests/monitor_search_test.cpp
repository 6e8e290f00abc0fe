/*
 * Tests how a monitor is chosen from a configured device name, and how two such names are
 * compared. MonitorChoice gets a fake platform and a fake clock. The platform reads the same clock
 * to decide which monitors exist yet, so the sleeps of a retry loop are what make a late monitor
 * appear. Counters on the platform and the clock then show how many lookups and pauses a choice
 * took.
 */
#include "capture_helper/monitor_search.h"

#include "capture_helper/testing/fake_helper_clock.h"
#include "capture_helper/testing/test_support.h"
#include "ipc/testing/pipes_test_log.h"

#include <gtest/gtest.h>

#include <map>

namespace capture_helper {
namespace {

using platf::dxgi::testing::LogCapture;
using testing::FakeHelperClock;

// Pads with zeros and cuts off text that is too long. A text that fills the array leaves no
// terminator, which the 32-unit comparison cases rely on.
DeviceName name_of(std::u16string text) {
  DeviceName name{};
  std::copy_n(text.begin(), std::min(text.size(), name.size()), name.begin());
  return name;
}

// Monitors that appear after a given time on the fake clock.
class FakeMonitors final : public MonitorPlatform {
 public:
  explicit FakeMonitors(const HelperClock& clock) : _clock(clock) {}

  // Counts the call even when nothing matches. The first monitor that has appeared and bears the
  // name wins; 0 means none.
  MonitorHandle find_monitor_named(const DeviceName& name) override {
    ++enumerations;
    for (const auto& monitor : monitors) {
      if (_clock.steady_now_ns() >= monitor.appears_at_ns && device_names_equal(name, monitor.name)) {
        return monitor.handle;
      }
    }
    return 0;
  }
  MonitorHandle primary_monitor() override {
    ++primary_lookups;
    return primary;
  }

  struct Monitor {
    DeviceName name;
    MonitorHandle handle;
    // Compared with the fake clock's steady time; 0 makes the monitor present from the start.
    std::int64_t appears_at_ns;
  };
  std::vector<Monitor> monitors;
  MonitorHandle primary = 0x100;
  int enumerations = 0;
  int primary_lookups = 0;

 private:
  // Held by reference, so the clock has to outlive this object; the fixture declares it first.
  const HelperClock& _clock;
};

class capture_helper_monitor_choice : public ::testing::Test {
 protected:
  ConfigData config_named(std::u16string name) {
    ConfigData config;
    config.display_name = name_of(std::move(name));
    return config;
  }

  FakeHelperClock _clock;
  FakeMonitors _monitors{_clock};
  MonitorChoice _choice{_monitors, _clock};
  LogCapture _log;
};

TEST_F(capture_helper_monitor_choice, empty_name_takes_the_primary_without_enumerating) {
  EXPECT_TRUE(_choice.select_monitor(ConfigData{}));
  EXPECT_EQ(_choice.monitor(), 0x100u);
  // An empty name must not be searched for, as no retry could find it and the full delay would be
  // wasted.
  EXPECT_EQ(_monitors.enumerations, 0);
  EXPECT_EQ(_clock.sleeps(), 0);
}

// The display helper may have changed the topology between two calls (the capture item retries).
TEST_F(capture_helper_monitor_choice, empty_name_looks_the_primary_up_again_on_every_call) {
  ASSERT_TRUE(_choice.select_monitor(ConfigData{}));
  _monitors.primary = 0x200;
  EXPECT_TRUE(_choice.select_monitor(ConfigData{}));
  EXPECT_EQ(_choice.monitor(), 0x200u);
  _monitors.primary = 0;
  // The lookup now gives 0, and the handle from the earlier calls must not make this one succeed.
  EXPECT_FALSE(_choice.select_monitor(ConfigData{}));
  EXPECT_EQ(_monitors.primary_lookups, 3);
}

TEST_F(capture_helper_monitor_choice, named_monitor_present_is_found_at_once) {
  _monitors.monitors.push_back({name_of(u"\\\\.\\DISPLAY1"), 0x101, 0});
  _monitors.monitors.push_back({name_of(u"\\\\.\\DISPLAY2"), 0x202, 0});
  EXPECT_TRUE(_choice.select_monitor(config_named(u"\\\\.\\DISPLAY2")));
  EXPECT_EQ(_choice.monitor(), 0x202u);
  EXPECT_EQ(_clock.sleeps(), 0);
}

TEST_F(capture_helper_monitor_choice, monitor_attached_half_a_second_later_is_found_by_a_retry) {
  // With 100 ms between tries, the searches at 0 to 400 ms miss and the sixth, at 500 ms, finds
  // it: five sleeps.
  _monitors.monitors.push_back({name_of(u"\\\\.\\DISPLAY3"), 0x303, _clock.steady_now_ns() + 500'000'000});
  EXPECT_TRUE(_choice.select_monitor(config_named(u"\\\\.\\DISPLAY3")));
  EXPECT_EQ(_choice.monitor(), 0x303u);
  EXPECT_EQ(_clock.sleeps(), 5);
  EXPECT_EQ(_log.count("3|Could not find monitor"), 0u);
}

TEST_F(capture_helper_monitor_choice, missing_monitor_retries_for_one_and_a_half_seconds_then_takes_the_primary) {
  EXPECT_TRUE(_choice.select_monitor(config_named(u"\\\\.\\DISPLAY9")));
  EXPECT_EQ(_choice.monitor(), 0x100u);
  EXPECT_EQ(_clock.slept_ms(), 1500);
  // One search at the start and one after each of 15 sleeps of 100 ms, which add up to the 1500 ms
  // above.
  EXPECT_EQ(_monitors.enumerations, 16);
  EXPECT_EQ(_log.count("3|Could not find monitor with name '\\\\.\\DISPLAY9', falling back to primary."), 1u);
}

TEST_F(capture_helper_monitor_choice, no_primary_monitor_is_a_failure) {
  // Handle 0 means that there is no monitor, and after the primary there is nothing left to fall
  // back to.
  _monitors.primary = 0;
  EXPECT_FALSE(_choice.select_monitor(ConfigData{}));
  EXPECT_EQ(_log.count("4|Failed to get primary monitor"), 1u);
}

struct NameCase {
  const char* name;
  std::u16string wanted;
  std::u16string device;
  bool equal;
};

class capture_helper_device_names : public ::testing::TestWithParam<NameCase> {};

// Both texts go through name_of, so the comparison sees zero-padded arrays, as it does for a
// configured name.
TEST_P(capture_helper_device_names, compare_like_wcsncmp_over_32_units) {
  EXPECT_EQ(device_names_equal(name_of(GetParam().wanted), name_of(GetParam().device)), GetParam().equal);
}

// DISPLAY1 and DISPLAY10 differ where one has its terminator and the other a 0 digit, so a prefix
// is not a match in either direction. The last two rows fill the 32 units: the comparison has to
// stop there without a terminator, yet still take in the last unit, where 5 and 6 differ.
INSTANTIATE_TEST_SUITE_P(rows, capture_helper_device_names,
                         ::testing::Values(NameCase{"same", u"\\\\.\\DISPLAY1", u"\\\\.\\DISPLAY1", true},
                                           NameCase{"case_differs", u"\\\\.\\display1", u"\\\\.\\DISPLAY1", false},
                                           NameCase{"prefix_only", u"\\\\.\\DISPLAY1", u"\\\\.\\DISPLAY10", false},
                                           NameCase{"longer_wanted", u"\\\\.\\DISPLAY10", u"\\\\.\\DISPLAY1", false},
                                           NameCase{"full_32_units", u"ABCDEFGHIJKLMNOPQRSTUVWXYZ012345",
                                                    u"ABCDEFGHIJKLMNOPQRSTUVWXYZ012345", true},
                                           NameCase{"differ_in_last_unit", u"ABCDEFGHIJKLMNOPQRSTUVWXYZ012345",
                                                    u"ABCDEFGHIJKLMNOPQRSTUVWXYZ012346", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace capture_helper
