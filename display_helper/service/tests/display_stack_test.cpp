// The real display-settings stack of the helper over the simulated display machine, and the
// command worker driving it: what the program does on a machine with several displays.

#include "display_helper/state/display_stack.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "display_helper/service/command_worker.h"
#include "display_helper/service/command_worker_bindings.h"
#include "display_helper/service/tests/command_worker_test_support.h"
#include "display_settings/testing/simulated_machines.h"
#include "ipc/testing/pipes_test_log.h"

namespace display_helper {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using velkor::testing::simDeviceId;

// The snapshot and exclusion calls are real; the rest is recorded.
class StackOperations final : public SnapshotBoundOperations {
 public:
  // These overrides have no effect, and those that return a bool report failure; the export test
  // below relies only on what the base class does.
  bool handle_apply(ServiceState&, const std::string&, std::string&) override { return false; }
  void join_post_apply(ServiceState&) override {}
  void start_delayed_reapply(ServiceState&, std::vector<std::chrono::milliseconds>, std::function<void()>) override {}
  bool save_session_snapshot(ServiceState&, const std::string&) override { return false; }
  void join_restore_poll(ServiceState&, const std::string&) override {}
  void arm_restore(ServiceState&, const RestoreArming&) override {}
  void delete_restore_tasks() override {}
};

// A file that cannot be opened reads as an empty string, not as an error.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(DisplayStack, BuiltOverTheSimulatedMachineItEnumeratesAndApplies) {
  auto machine = velkor::testing::makeExtendedMachine(2);
  // The factory holds its own copy of the machine pointer, so the stack and the test work on the
  // same machine.
  ServiceState state([machine] { return build_display_stack(machine); });
  // Stops the test on failure, because the lines below use the stack's members through pointers.
  ASSERT_TRUE(state.display_stack_ready());
  EXPECT_EQ(state.api_layer, machine);
  const auto devices = state.display_control->enumAvailableDevices(velkor::DeviceInfoDetail::Basic);
  ASSERT_EQ(devices.size(), 2u);

  velkor::SingleDisplayConfiguration only_second;
  only_second.device_id = simDeviceId(1);
  only_second.device_prep = velkor::SingleDisplayConfiguration::DevicePreparation::EnsureOnlyDisplay;
  EXPECT_EQ(state.settings_manager->applySettings(only_second), velkor::ApplySettingsResult::Ok);
  // The one group left holds just the second display, so the first has been switched off.
  EXPECT_EQ(state.display_control->getCurrentTopology(), (velkor::ActiveTopology{{simDeviceId(1)}}));
  // The persistence keeps nothing, so forgetting the record always works.
  EXPECT_TRUE(state.settings_manager->resetPersistence());
}

TEST(DisplayStack, MissingLayerFailsTheBuildForGood) {
  platf::dxgi::testing::LogCapture log;
  int builds = 0;
  // The counter is captured by reference and declared before the state, so it outlives the factory
  // that changes it.
  ServiceState state([&] {
    ++builds;
    return build_display_stack(nullptr);
  });
  EXPECT_FALSE(state.display_stack_ready());
  // The second call must give the remembered failure: the counter stays at 1 and the error is
  // logged once, not twice.
  EXPECT_FALSE(state.display_stack_ready());
  EXPECT_EQ(builds, 1);
  EXPECT_EQ(log.count("4|Display helper: failed to initialize display controller stack."), 1u);
}

TEST(DisplayStack, ExportGoldenWritesTheDisplaysLessTheExcludedOne) {
  std::random_device seed;
  const auto folder = fs::temp_directory_path() / ("dh_stack_" + std::to_string(seed()));
  // False when the folder already exists, so the test never writes into, or later deletes, a
  // folder it did not create.
  ASSERT_TRUE(fs::create_directory(folder));
  auto machine = velkor::testing::makeExtendedMachine(2);
  ServiceState state([machine] { return build_display_stack(machine); });
  // Both paths must be set before the message is handled, so that its files land in the temporary
  // folder.
  state.golden_snapshot_path = folder / "display_golden_restore.json";
  state.restore_record_path = folder / "display_restore_owed.json";
  StackOperations ops;
  std::atomic<bool> running{true};
  const ReplySender ignore = [](std::span<const std::uint8_t>) {};

  const std::string excluded = "[\"" + simDeviceId(1) + "\"]";
  // The first byte, 4, picks the message and the rest is its payload: a JSON array holding the
  // second display's id.
  Bytes message{4};
  message.insert(message.end(), excluded.begin(), excluded.end());
  // Called directly on the test's thread, without a pipe or worker; the file is read right after,
  // so the export must be complete on return.
  handle_control_message(state, ops, &running, ignore, message);

  const auto text = read_file(state.golden_snapshot_path);
  // Also proves that a snapshot was written: with an empty text the next check alone would pass.
  EXPECT_NE(text.find(simDeviceId(0)), std::string::npos) << text;
  EXPECT_EQ(text.find(simDeviceId(1)), std::string::npos) << text;
  std::error_code ignored;
  // The error code overload keeps a failed clean-up from throwing, and the checks above do not end
  // the test, so this is reached even when they fail.
  fs::remove_all(folder, ignored);
}

}  // namespace
}  // namespace display_helper
