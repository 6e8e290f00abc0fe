#pragma once

// The whole display helper on the simulated display machine: the real display device and
// settings manager over the machine, the real Apply handler, restore machinery and command
// worker, the service loop serving a host over in-memory framed pipes, all on the scenario
// clock. Only the logon task, the shell broadcasts and the event pump are recorders; the
// broadcasts and the machine's own change notices come back to the pump as Windows sends them.

#include <windows.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "display_helper/restore/apply_handler_win.h"
#include "display_helper/service/command_worker_bindings_restore.h"
#include "display_helper/service/service_loop.h"
#include "display_helper/service/service_loop_startup.h"
#include "display_helper/service/testing/scenario_clock.h"
#include "display_helper/snapshots/snapshot_apply.h"
#include "display_helper/snapshots/snapshot_capture.h"
#include "display_helper/snapshots/snapshot_files.h"
#include "display_helper/state/control_protocol.h"
#include "display_helper/state/display_stack.h"
#include "display_helper/state/service_state.h"
#include "display_settings/testing/simulated_machines.h"
#include "ipc/framed_pipe.h"
#include "ipc/testing/in_memory_pipe.h"
#include "ipc/testing/pipes_test_log.h"
#include "logging/tests/test_support.h"

namespace display_helper::testing {

using Bytes = std::vector<std::uint8_t>;

// The machine behind the display stack, with a hook into every configuration call and the
// notice Windows broadcasts to top-level windows after a change it applied.
class HookedLayer final : public velkor::WinApiLayerInterface {
 public:
  explicit HookedLayer(std::shared_ptr<velkor::testing::SimulatedDisplayMachine> machine)
      : machine_(std::move(machine)) {}

  std::function<void(UINT32 flags)> before_set;
  std::function<void()> after_applied;

  [[nodiscard]] std::string getErrorString(int code) const override { return machine_->getErrorString(code); }
  [[nodiscard]] std::optional<velkor::DisplayConfigQueryResult> queryDisplayConfig(
      velkor::QueryType type) const override {
    return machine_->queryDisplayConfig(type);
  }
  [[nodiscard]] std::string getDeviceId(const DISPLAYCONFIG_PATH_INFO& path) const override {
    return machine_->getDeviceId(path);
  }
  [[nodiscard]] std::vector<std::byte> getEdid(const DISPLAYCONFIG_PATH_INFO& path) const override {
    return machine_->getEdid(path);
  }
  [[nodiscard]] std::string getMonitorDevicePath(const DISPLAYCONFIG_PATH_INFO& path) const override {
    return machine_->getMonitorDevicePath(path);
  }
  [[nodiscard]] std::string getFriendlyName(const DISPLAYCONFIG_PATH_INFO& path) const override {
    return machine_->getFriendlyName(path);
  }
  [[nodiscard]] std::string getDisplayName(const DISPLAYCONFIG_PATH_INFO& path) const override {
    return machine_->getDisplayName(path);
  }
  [[nodiscard]] LONG setDisplayConfig(const std::vector<DISPLAYCONFIG_PATH_INFO>& paths,
                                      const std::vector<DISPLAYCONFIG_MODE_INFO>& modes, UINT32 flags) override {
    if (before_set) {
      before_set(flags);
    }
    const LONG result = machine_->setDisplayConfig(paths, modes, flags);
    if (result == ERROR_SUCCESS && (flags & SDC_APPLY) != 0 && after_applied) {
      after_applied();
    }
    return result;
  }
  [[nodiscard]] std::optional<velkor::HdrState> getHdrState(const DISPLAYCONFIG_PATH_INFO& path) const override {
    return machine_->getHdrState(path);
  }
  [[nodiscard]] bool setHdrState(const DISPLAYCONFIG_PATH_INFO& path, velkor::HdrState state) override {
    return machine_->setHdrState(path, state);
  }
  [[nodiscard]] std::optional<velkor::Rational> getDisplayScale(
      const std::string& display_name, const DISPLAYCONFIG_SOURCE_MODE& source_mode) const override {
    return machine_->getDisplayScale(display_name, source_mode);
  }
  [[nodiscard]] std::optional<velkor::Resolution> getPreferredResolution(
      const DISPLAYCONFIG_PATH_INFO& path) const override {
    return machine_->getPreferredResolution(path);
  }
  [[nodiscard]] std::vector<velkor::DisplayMode> getSupportedDisplayModes(
      const DISPLAYCONFIG_PATH_INFO& path) const override {
    return machine_->getSupportedDisplayModes(path);
  }
  void recoverDisplayStack() override { machine_->recoverDisplayStack(); }

 private:
  std::shared_ptr<velkor::testing::SimulatedDisplayMachine> machine_;
};

// The streaming host at the other end of the control pipe, framed like the helper's. Thread-safe:
// a scenario may make it vanish from inside one of the helper's threads.
class ScenarioHost {
 public:
  explicit ScenarioHost(std::shared_ptr<platf::dxgi::testing::InMemoryPipeFactory::Registry> registry)
      : factory_(std::make_unique<platf::dxgi::testing::InMemoryPipeFactory>(std::move(registry))) {}

  bool try_connect() {
    std::lock_guard lock(mutex_);
    pipe_ = factory_.create_client(kControlPipeName);
    return pipe_ != nullptr;
  }
  bool send(MessageType type, const std::string& payload = {}) {
    const Bytes bytes(payload.begin(), payload.end());
    const auto message = encode_plain_message(static_cast<std::uint8_t>(type), bytes);
    std::lock_guard lock(mutex_);
    return pipe_ && pipe_->send(message, 1000);
  }
  // One message when one is there within a few real milliseconds.
  std::optional<Bytes> poll() {
    std::array<std::uint8_t, 512> buffer{};
    std::size_t read = 0;
    std::lock_guard lock(mutex_);
    if (!pipe_ || pipe_->receive(buffer, read, 2) != platf::dxgi::PipeResult::Success) {
      return std::nullopt;
    }
    return Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(read));
  }
  void vanish() {
    std::lock_guard lock(mutex_);
    pipe_.reset();
  }
  [[nodiscard]] bool connected() const {
    std::lock_guard lock(mutex_);
    return pipe_ != nullptr;
  }

 private:
  mutable std::mutex mutex_;
  platf::dxgi::FramedPipeFactory factory_;
  std::unique_ptr<platf::dxgi::INamedPipe> pipe_;
};

// What the user sees: the active displays, where each one's desktop stands, and the layout the
// helper's snapshots describe.
struct ScreenLayout {
  std::set<std::size_t> active;
  std::map<std::size_t, std::pair<std::int32_t, std::int32_t>> positions;
  DisplaySnapshot snapshot;
  bool operator==(const ScreenLayout&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const ScreenLayout& layout) {
  out << "active={";
  for (const auto index : layout.active) {
    const auto& [x, y] = layout.positions.at(index);
    out << index << "@(" << x << "," << y << ") ";
  }
  return out << "} " << snapshot_text(layout.snapshot);
}

// How a stream ends for the helper: the host's Revert, or the host gone without a word.
enum class StreamEnd { revert, host_lost };

struct StreamEndRow {
  const char* name;
  StreamEnd end;
};

class ServiceScenario : public ::testing::Test {
 protected:
  ServiceScenario() { build(velkor::testing::makeExtendedMachine(2)); }
  ~ServiceScenario() override { shut_down(); }

  // A fresh helper process over the machine (the files in the snapshot folder stay).
  void build(std::shared_ptr<velkor::testing::SimulatedDisplayMachine> sim) {
    shut_down();
    machine = std::move(sim);
    clock = std::make_shared<ScenarioClock>();
    layer = std::make_shared<HookedLayer>(machine);
    layer->after_applied = [this] { pump_event("wm_displaychange"); };
    state = make_state();
    operations = std::make_unique<RestoreOperations>(recording_platform(pump));
  }

  // The state of one helper process over the machine, keeping its snapshots in `snapshot_folder`.
  std::unique_ptr<ServiceState> make_state() { return make_state(snapshot_folder); }
  std::unique_ptr<ServiceState> make_state(const std::filesystem::path& snapshots) {
    auto made = std::make_unique<ServiceState>([hooked = layer] { return build_display_stack(hooked); }, clock);
    const auto paths = make_snapshot_paths(snapshots);
    made->golden_snapshot_path = paths.golden;
    made->current_snapshot_path = paths.current;
    made->previous_snapshot_path = paths.previous;
    made->restore_record_path = paths.restore_record;
    return made;
  }

  // The program's platform with recorders for the logon task and the shell broadcasts; the event
  // pump's callback goes to `pump_slot` (under pump_mutex).
  HelperPlatform recording_platform(std::function<void(const char*)>& pump_slot) {
    HelperPlatform platform = make_windows_helper_platform();
    platform.create_restore_task = [this] {
      ++tasks_created;
      return true;
    };
    platform.delete_restore_tasks = [this] { ++tasks_deleted; };
    platform.refresh_shell = [this] {
      if (on_refresh_shell) {
        on_refresh_shell();
      }
      // The settings broadcast reaches the helper's own top-level window too.
      pump_event("wm_displaychange");
    };
    platform.start_event_pump = [this, &pump_slot](std::function<void(const char*)> callback) {
      std::lock_guard lock(pump_mutex);
      pump_slot = std::move(callback);
    };
    platform.stop_event_pump = [this, &pump_slot] {
      std::lock_guard lock(pump_mutex);
      pump_slot = nullptr;
    };
    return platform;
  }

  // Starts the service loop on its own thread (main's service mode); each wait for the host lasts
  // `client_wait_ms` of real time.
  void serve(int client_wait_ms = 20) {
    running = true;
    state->running_flag = &running;
    loop_ended = false;
    loop_thread = std::jthread([this, client_wait_ms] {
      ServiceLoopTimings timings;
      timings.client_wait_ms = client_wait_ms;
      ServiceLoop loop(*state, *operations, running, make_control_pipe_source(server_factory, {}), timings);
      loop.run();
      loop_ended = true;
    });
  }

  // main's restore mode, on its own thread.
  void restore_at_logon() {
    loop_ended = false;
    loop_thread = std::jthread([this] {
      run_restore_mode(*state, *operations, running);
      loop_ended = true;
    });
  }

  // What main does at start-up with the session snapshots an earlier run left.
  void adopt_left_snapshots() {
    StartupCalls calls;
    calls.prepare_session_snapshot = prepare_session_snapshot;
    adopt_session_snapshots(*state, {snapshot_folder}, calls);
  }

  // Lets the scenario time run until the condition holds; false after `limit` of it.
  bool run_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::minutes(10)) {
    const auto until = clock->steady_ms() + limit.count();
    const auto real_until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!condition()) {
      if (clock->steady_ms() >= until || std::chrono::steady_clock::now() > real_until) {
        return condition();
      }
      keep_heartbeat();
      clock->step(until);
      // The pipes and the command worker run in real time: a millisecond per step keeps the
      // scenario time from running away from a message still being handled.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  // The host (re)connects while less than `budget` of scenario time passes.
  bool reconnect_within(std::chrono::milliseconds budget) {
    const auto until = clock->steady_ms() + budget.count();
    const auto real_until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!host.try_connect()) {
      if (std::chrono::steady_clock::now() > real_until) {
        return false;
      }
      clock->step(until);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  bool end_stream(StreamEnd end) {
    if (end == StreamEnd::revert) {
      return host.send(MessageType::Revert);
    }
    host.vanish();
    return true;
  }

  bool connect_host() {
    return run_until([this] { return host.try_connect(); }, std::chrono::seconds(30));
  }

  // The host's usual start on a helper that now serves it: connected, the user's layout saved as
  // the session snapshot and exported as the golden one. True once the helper has handled both.
  bool start_host_session() {
    serve();
    return connect_host() && command(MessageType::SnapshotOnly) && command(MessageType::ExportGolden);
  }

  // Sends and, for an Apply, waits for the reply; true when it succeeded.
  bool command(MessageType type, const std::string& payload = {}) {
    drain_replies();
    if (!host.send(type, payload)) {
      return false;
    }
    if (type != MessageType::Apply) {
      // Answered by nothing: a heartbeat behind it is answered once it was handled.
      return heartbeat_round_trip();
    }
    std::optional<Bytes> reply;
    const bool answered = run_until([&] {
      while (auto message = host.poll()) {
        if (!message->empty() && message->front() == static_cast<std::uint8_t>(MessageType::ApplyResult)) {
          reply = std::move(message);
          return true;
        }
      }
      return !host.connected();
    });
    return answered && reply && reply->size() >= 2 && (*reply)[1] == 1;
  }

  void drain_replies() {
    while (host.poll()) {
    }
  }

  bool heartbeat_round_trip() {
    drain_replies();
    if (!host.send(MessageType::Heartbeat)) {
      return false;
    }
    return run_until([this] {
      while (auto message = host.poll()) {
        if (*message == Bytes{254}) {
          return true;
        }
      }
      return false;
    });
  }

  // The host's heartbeat, every ten seconds of scenario time while it is connected.
  void keep_heartbeat() {
    if (!heartbeats || !host.connected()) {
      return;
    }
    const auto now = clock->steady_ms();
    if (now - last_heartbeat_ms >= 10'000) {
      last_heartbeat_ms = now;
      host.send(MessageType::Heartbeat);
    }
  }

  void pump_event(const char* reason) {
    std::function<void(const char*)> callback;
    {
      std::lock_guard lock(pump_mutex);
      callback = pump;
    }
    if (callback) {
      callback(reason);
    }
  }

  [[nodiscard]] ScreenLayout screen() {
    ScreenLayout layout;
    const auto use = state->use_display_stack();
    layout.active = machine->activeDisplays();
    for (const auto index : layout.active) {
      const auto& position = machine->display(index).position;
      layout.positions[index] = {position.x, position.y};
    }
    layout.snapshot = capture_display_snapshot(*state);
    return layout;
  }

  // A stream configuration: the display alone, at 2560x1440, 60 Hz.
  static std::string stream_apply(std::size_t display) {
    return R"({"device_id":")" + velkor::testing::simDeviceId(display) +
           R"(","device_prep":"EnsureOnlyDisplay","hdr_state":null,)"
           R"("refresh_rate":{"type":"rational","value":{"numerator":60,"denominator":1}},)"
           R"("resolution":{"width":2560,"height":1440}})";
  }

  [[nodiscard]] std::optional<std::string> file_text(const std::filesystem::path& path) const {
    if (!std::filesystem::exists(path)) {
      return std::nullopt;
    }
    return logging::testing::read_file(path);
  }

  void shut_down() {
    if (!state) {
      return;
    }
    running = false;
    clock->run_free();
    if (loop_thread.joinable()) {
      loop_thread.join();
    }
    host.vanish();
    state.reset();
    operations.reset();
  }

  logging::testing::TempFolder folder;
  // Where the next helper built keeps its snapshots (and adopts from): a user's helper's folder.
  std::filesystem::path snapshot_folder{folder.path()};
  platf::dxgi::testing::LogCapture log;
  std::shared_ptr<velkor::testing::SimulatedDisplayMachine> machine;
  std::shared_ptr<HookedLayer> layer;
  std::shared_ptr<ScenarioClock> clock;
  std::unique_ptr<RestoreOperations> operations;
  std::unique_ptr<ServiceState> state;
  std::shared_ptr<platf::dxgi::testing::InMemoryPipeFactory::Registry> registry =
      std::make_shared<platf::dxgi::testing::InMemoryPipeFactory::Registry>();
  platf::dxgi::FramedPipeFactory server_factory{std::make_unique<platf::dxgi::testing::InMemoryPipeFactory>(registry)};
  ScenarioHost host{registry};
  bool heartbeats{true};
  std::int64_t last_heartbeat_ms{0};
  std::atomic<bool> running{false};
  std::atomic<bool> loop_ended{false};
  std::jthread loop_thread;
  std::atomic<int> tasks_created{0};
  std::atomic<int> tasks_deleted{0};
  std::function<void()> on_refresh_shell;
  std::mutex pump_mutex;
  std::function<void(const char*)> pump;
};

}  // namespace display_helper::testing
