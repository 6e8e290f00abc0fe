// Scenarios of the whole helper on the simulated display machine: a stream that moves a display's
// desktop with its Apply gets the display put back where the user had it, however the stream ends.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "display_helper/service/tests/scenario_support.h"

namespace display_helper {
namespace {

using namespace std::chrono_literals;
using testing::ServiceScenario;
using testing::StreamEnd;
using testing::StreamEndRow;

class MovedDisplay : public ServiceScenario, public ::testing::WithParamInterface<StreamEndRow> {
 protected:
  // Display 1 stays as it is, except that the stream wants it to the left of display 0.
  static std::string apply_moving_display_1_left() {
    const auto id = velkor::testing::simDeviceId(1);
    return R"({"device_id":")" + id +
           R"(","device_prep":"EnsureActive","hdr_state":null,)"
           R"("refresh_rate":{"type":"rational","value":{"numerator":60,"denominator":1}},)"
           R"("resolution":{"width":1920,"height":1080},)"
           R"("tolvane_monitor_positions":{")" +
           id + R"(":{"x":-1920,"y":0}}})";
  }
};

TEST_P(MovedDisplay, ComesBackToWhereTheUserHadIt) {
  const auto users_layout = screen();
  ASSERT_EQ(users_layout.positions.at(1), (std::pair<std::int32_t, std::int32_t>{1920, 0}));
  ASSERT_TRUE(start_host_session());
  ASSERT_TRUE(command(MessageType::Apply, apply_moving_display_1_left()));
  ASSERT_TRUE(run_until([this] {
    return log.count("2|Display helper: monitor position overrides applied result=true") == 1;
  })) << log.text();
  ASSERT_EQ(screen().positions.at(1), (std::pair<std::int32_t, std::int32_t>{-1920, 0}));

  clock->advance(10s);
  ASSERT_TRUE(end_stream(GetParam().end));
  ASSERT_TRUE(run_until([this] { return loop_ended.load(); })) << log.text();
  EXPECT_EQ(screen(), users_layout) << log.text();
  EXPECT_EQ(log.count("2|Restore confirmed"), 1u);
  // Put back by an apply: the session snapshot did not match the moved desk.
  EXPECT_EQ(log.count("2|Session restore (current): current state already matches baseline"), 0u);
  EXPECT_EQ(log.count("2|Session restore (current) attempt #1: before_sig="), 1u);
}

INSTANTIATE_TEST_SUITE_P(Ends, MovedDisplay,
                         ::testing::Values(StreamEndRow{"Revert", StreamEnd::revert},
                                           StreamEndRow{"HostLost", StreamEnd::host_lost}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace display_helper
