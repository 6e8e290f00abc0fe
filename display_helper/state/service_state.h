#pragma once

// ServiceState: everything the display helper's threads share. main owns the one instance and
// every thread reaches it through a plain pointer. Only the display-settings stack and the
// last applied configuration have operations here; the other subsystems of the helper work on
// these fields through free functions of their own headers, each taking the ServiceState.
//
// No Windows header: the event pump and the Windows API layer are only named, so the control
// protocol and the command worker build and run natively too.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "display_helper/state/restore_state.h"
#include "display_helper/state/service_state_clock.h"
#include "display_settings/manager/settings_manager_interface.h"
#include "display_settings/types/display_types.h"
#include "display_settings/windows/win_display_device_interface.h"
#include "win32/queue_wait.h"

namespace velkor {
class WinApiLayerInterface;
}

namespace display_helper {

class DisplayEventPump;

// The three objects of the display-settings stack that the service keeps. The persistence and
// the audio context live on inside the settings manager.
struct DisplayStack {
  std::shared_ptr<velkor::WinApiLayerInterface> api_layer;
  std::shared_ptr<velkor::WinDisplayDeviceInterface> display_control;
  std::unique_ptr<velkor::SettingsManagerInterface> settings_manager;
};

// Builds the stack; may throw, which marks the stack as failed for the life of the process.
using DisplayStackFactory = std::function<DisplayStack()>;

enum class DisplayStackState : std::uint8_t { NotBuilt = 0, Ready = 1, Failed = 2 };

// How long after its own display change the helper takes display and device events for the
// echo of that change: Windows sends them while the change settles, up to a second or two later.
inline constexpr std::int64_t kOwnDisplayChangeEchoMs = 2000;

class ServiceState {
 public:
  // Touches no file, device or thread. An empty factory makes the stack fail on first use
  // (that is what a host build without the Windows layer gets).
  explicit ServiceState(DisplayStackFactory stack_factory = {},
                        std::shared_ptr<ServiceClock> service_clock = std::make_shared<SteadyServiceClock>());
  // Stops and joins every worker thread before any field goes, so a thread never sees a
  // half-destroyed state; the command worker has been joined by main already.
  ~ServiceState();

  ServiceState(const ServiceState&) = delete;
  ServiceState& operator=(const ServiceState&) = delete;

  // Builds the stack once on first call (concurrent callers wait for that one build); true
  // when it is ready. A failed build is final and never retried.
  bool display_stack_ready();

  // Steady milliseconds from the injected clock.
  [[nodiscard]] std::int64_t now_ms() const { return clock->steady_ms(); }

  // Marks a change of the displays that the helper itself makes (an apply, a restore, the shell
  // broadcast afterwards) while it lives and for kOwnDisplayChangeEchoMs after it: Windows tells
  // every top-level window about such a change, the helper's own event window included, and
  // that echo must not count as an outside display event.
  class OwnDisplayChange {
   public:
    explicit OwnDisplayChange(ServiceState& state);
    ~OwnDisplayChange();
    OwnDisplayChange(const OwnDisplayChange&) = delete;
    OwnDisplayChange& operator=(const OwnDisplayChange&) = delete;

   private:
    ServiceState& state_;
  };

  enum class StackAccess : std::uint8_t { read, change };

  // Held for every call into the display-settings stack, or for a whole sequence of them, so
  // that only one thread drives the displays at a time. A change also counts as the helper's
  // own. Re-entrant: a holder may call helpers that take it again.
  class StackUse {
   public:
    StackUse(ServiceState& state, StackAccess access);
    StackUse(const StackUse&) = delete;
    StackUse& operator=(const StackUse&) = delete;

   private:
    std::unique_lock<std::recursive_mutex> lock_;
    std::optional<OwnDisplayChange> own_;
  };
  [[nodiscard]] StackUse use_display_stack(StackAccess access = StackAccess::read) { return {*this, access}; }

  // True while the helper changes the displays and for the echo window after its last change.
  [[nodiscard]] bool display_change_is_own() const;

  // last_applied_config is replaced by the command worker while the pipe worker and the
  // watchdog test for its presence: every access goes through these three.
  void set_last_applied_config(std::optional<velkor::SingleDisplayConfiguration> config);
  [[nodiscard]] bool has_last_applied_config() const;
  [[nodiscard]] std::optional<velkor::SingleDisplayConfiguration> last_applied_config_copy() const;

  // Requests a stop of a stoppable thread and joins it when it runs. Never call it on the
  // thread being joined.
  static void stop_and_join(std::jthread& thread);

  // delayed_reapply_thread is stopped by the command worker, the pipe worker (a lost host) and
  // the watchdog, any two of which can meet: every stop or replacement of that thread object
  // goes through these two, under delayed_reapply_mutex.
  void stop_delayed_reapply();
  void replace_delayed_reapply(std::jthread thread);

  // ---- Fields, in construction order ----
  std::shared_ptr<ServiceClock> clock;
  DisplayStackFactory display_stack_factory;

  std::recursive_mutex display_stack_mutex;
  std::atomic<int> own_display_changes{0};
  std::atomic<std::int64_t> own_display_change_until_ms{0};

  std::once_flag display_stack_once;
  std::atomic<DisplayStackState> display_stack_state{DisplayStackState::NotBuilt};
  std::shared_ptr<velkor::WinApiLayerInterface> api_layer;
  std::shared_ptr<velkor::WinDisplayDeviceInterface> display_control;
  std::unique_ptr<velkor::SettingsManagerInterface> settings_manager;

  std::mutex exclusions_mutex;
  std::vector<std::string> snapshot_exclusions;  // normalised device ids, sorted, unique

  // Made by main before any thread starts (Windows only); empty when there is no pump.
  std::shared_ptr<DisplayEventPump> event_pump;
  // Every start and end of the polling thread and of the event pump happens under this lock,
  // together with the restore's move into or out of the idle phase, so the pump runs exactly
  // while polling is not idle. It is never taken on the event pump's thread, because a holder may
  // be joining that thread; the restore's own lock is taken inside it, never around it.
  std::mutex restore_control_mutex;
  RestoreState restore;

  mutable std::mutex last_applied_mutex;
  std::optional<velkor::SingleDisplayConfiguration> last_applied_config;  // guarded by last_applied_mutex
  std::atomic<bool>* running_flag{nullptr};

  std::mutex delayed_reapply_mutex;
  std::jthread delayed_reapply_thread;  // guarded by delayed_reapply_mutex
  std::jthread hdr_blank_thread;
  std::jthread post_apply_thread;

  std::filesystem::path golden_snapshot_path;
  std::filesystem::path current_snapshot_path;
  std::filesystem::path previous_snapshot_path;
  // The snapshot folder's record of an owed restore, beside the snapshots.
  std::filesystem::path restore_record_path;

  std::atomic<std::int64_t> last_apply_ms{0};
  std::atomic<std::int64_t> last_session_restore_ms{0};
  std::atomic<bool> always_restore_from_golden{false};
  std::jthread restore_poll_thread;  // guarded by restore_control_mutex

  std::atomic<std::uint64_t> next_connection_epoch{1};
  std::atomic<std::uint64_t> connection_epoch{0};
  std::atomic<bool> heartbeat_armed{false};
  std::atomic<std::int64_t> heartbeat_grace_until_ms{0};
  std::atomic<std::int64_t> last_heartbeat_ms{0};
  std::atomic<bool> heartbeat_warned{false};
  std::atomic<std::int64_t> heartbeat_revert_deadline_ms{0};

  // Every message from the control pipe passes through here once, from the pipe's worker to the
  // command worker: a lock and wake-up that stay in user space unless a thread must sleep.
  win32::QueueMutex queue_mutex;
  win32::QueueCondition queue_cv;
  std::deque<std::vector<std::uint8_t>> message_queue;
  std::atomic<bool> worker_stop{false};
  std::jthread command_worker_thread;
  std::uint64_t queue_epoch{0};  // written by main while no pipe thread runs; read under queue_mutex

 private:
  void init_display_stack();
};

}  // namespace display_helper
