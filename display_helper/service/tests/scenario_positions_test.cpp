// Scenarios of the whole helper on the simulated display machine: a stream that moves a display's
// desktop with its Apply gets the display put back where the user had it, however the stream ends;
// a session snapshot edited to place the displays where no desktop can stand restores the rest of
// the user's layout instead of retrying for ever.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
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

// ---- Origins that no desktop can have ----

struct ImpossibleOriginsRow {
  const char* name;
  std::function<std::shared_ptr<velkor::testing::SimulatedDisplayMachine>()> machine;
  std::map<std::size_t, velkor::Point> origins;  // by display
  std::size_t streamed;                          // the display the stream shows alone
};

class ImpossibleOrigins : public ServiceScenario, public ::testing::WithParamInterface<ImpossibleOriginsRow> {};

TEST_P(ImpossibleOrigins, AreDroppedAndTheRestOfTheUsersLayoutComesBack) {
  const auto& row = GetParam();
  build(row.machine());
  const auto users_layout = screen();
  // No golden snapshot: the session snapshot alone must bring the layout back.
  serve();
  ASSERT_TRUE(connect_host());
  ASSERT_TRUE(command(MessageType::SnapshotOnly));
  // The user edits the session snapshot by hand and places the displays where Windows puts no
  // desktop.
  const auto saved = file_text(state->current_snapshot_path);
  ASSERT_TRUE(saved);
  auto edited = parse_snapshot_text(*saved);
  ASSERT_TRUE(edited.origins);
  for (const auto& [display, origin] : row.origins) {
    edited.origins->at(velkor::testing::simDeviceId(display)) = origin;
  }
  const auto edited_text = snapshot_text(edited);
  logging::testing::write_file(state->current_snapshot_path, edited_text);

  ASSERT_TRUE(command(MessageType::Apply, stream_apply(row.streamed)));
  ASSERT_NE(screen(), users_layout);
  clock->advance(10s);
  ASSERT_TRUE(host.send(MessageType::Revert));
  ASSERT_TRUE(run_until([this] { return loop_ended.load(); })) << log.text();
  EXPECT_EQ(screen(), users_layout) << log.text();
  EXPECT_EQ(log.count("2|Restore confirmed"), 1u);
  // Confirmed from that snapshot, which moved on to the previous one as it stands.
  EXPECT_EQ(file_text(state->previous_snapshot_path), edited_text);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, ImpossibleOrigins,
    ::testing::Values(
        ImpossibleOriginsRow{
            "Overlapping", [] { return velkor::testing::makeExtendedMachine(2); }, {{1, {1000, 0}}}, 1},
        ImpossibleOriginsRow{"GapBetween", [] { return velkor::testing::makeExtendedMachine(2); }, {{1, {2000, 0}}}, 1},
        // Display 0 is the primary.
        ImpossibleOriginsRow{"PrimaryAwayFromTheOrigin",
                             [] { return velkor::testing::makeExtendedMachine(2); },
                             {{0, {1920, 0}}, {1, {0, 0}}},
                             1},
        // Displays 0 and 1 are clones, display 1 (whose id sorts first) the primary.
        ImpossibleOriginsRow{
            "ClonesApart", [] { return velkor::testing::makeClonedMachine(3); }, {{0, {1920, 0}}, {2, {3840, 0}}}, 2}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace display_helper
