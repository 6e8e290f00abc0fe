#include "display_helper/service/command_worker.h"

#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "display_helper/state/control_protocol.h"
#include "display_settings/types/json_nesting.h"
#include "logging/logging.h"

namespace display_helper {
namespace {

// Milliseconds of grace handed to arm_restore_grace, the same for a Revert command and for a
// disconnect.
constexpr std::int64_t kRestoreGraceMs = 5000;
// Longest time between the last Apply and a disconnect that still defers the restore; the limit is
// inclusive, so 5000 ms defers and 5001 ms does not.
constexpr std::int64_t kDisconnectDeferralMs = 5000;

const char* bool_text(bool value) { return value ? "true" : "false"; }

// A payload that parses as JSON replaces the exclusion list, an empty list included; anything
// else leaves the list as it was.
void apply_optional_device_list(ServiceState& state, CommandOperations& ops, const std::vector<std::uint8_t>& payload) {
  // A command sent without a payload says nothing about exclusions, unlike an explicit empty JSON
  // list, which goes on to replace them.
  if (payload.empty()) {
    return;
  }
  try {
    const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
    // Text that does not parse comes back as a discarded value, so it has to be told apart here
    // before parse_device_list could take it for a list.
    const auto value = velkor::parseBoundedJson(text, false);
    if (value.is_discarded()) {
      return;
    }
    ops.set_snapshot_exclusions(state, ops.parse_device_list(value));
  } catch (...) {
    // The list stays as it was; the command itself still runs.
  }
}

void handle_revert(ServiceState& state, CommandOperations& ops) {
  BOOST_LOG(logging::info_logger) << "REVERT command received - initiating display settings restoration";
  // The post-apply task starts delayed re-applies: it goes first, or it could start one anew.
  ops.join_post_apply(state);
  state.stop_delayed_reapply();
  ops.arm_restore(state, RestoreArming{state.connection_epoch.load(), kRestoreGraceMs, "revert", true});
}

void handle_disarm(ServiceState& state, CommandOperations& ops) {
  const bool was_pending = state.restore.polling();
  // Each thread before the ones it can start: post-apply, delayed re-apply, restore polling.
  ops.join_post_apply(state);
  state.stop_delayed_reapply();
  ops.join_restore_poll(state, "Disarm");
  ops.delete_restore_tasks();
  // The host takes the displays as they are: what SnapshotOnly records from now on is theirs.
  state.restore.disarm();
  ops.record_restore_owed(state, false);
  BOOST_LOG(logging::info_logger) << "DISARM command received"
                                  << " (pending_restore=" << bool_text(was_pending) << ")";
}

void handle_heartbeat(ServiceState& state, const ReplySender& send) {
  // An unarmed heartbeat leaves the timing fields alone but is still answered below.
  if (state.heartbeat_armed.load()) {
    state.last_heartbeat_ms = state.now_ms();
    // The exchange reads and clears the warning in one step, so the deadline is reset and the
    // message logged once per warning, not on every heartbeat.
    if (state.heartbeat_warned.exchange(false)) {
      state.heartbeat_revert_deadline_ms = 0;
      BOOST_LOG(logging::info_logger) << "Heartbeat restored; cancelling pending revert countdown.";
    }
  }
  const auto reply = encode_heartbeat_reply();
  send(reply);
}

}  // namespace

void on_pipe_message(std::uint64_t epoch, ServiceState& state, std::span<const std::uint8_t> bytes) {
  if (epoch != state.connection_epoch.load()) {
    return;
  }
  {
    std::lock_guard lock(state.queue_mutex);
    // The epoch test above ran without the lock and may be outdated by now, so the queue's own
    // epoch is compared under the same lock that guards the push.
    if (state.queue_epoch == epoch) {
      state.message_queue.emplace_back(bytes.begin(), bytes.end());
    }
  }
  state.queue_cv.notify_one();
}

namespace {

// Messages still queued are abandoned, because the worker tests worker_stop before taking the next
// one. A null connection_lost is skipped; the worker is stopped either way.
void lose_connection(ServiceState& state, std::atomic<bool>* connection_lost) {
  if (connection_lost != nullptr) {
    *connection_lost = true;
  }
  {
    // Taking the lock orders the flag before a waiter's predicate check, so no wake-up is lost.
    std::lock_guard lock(state.queue_mutex);
    state.worker_stop = true;
  }
  state.queue_cv.notify_all();
}

// What a disconnect later than the deferral window does at once.
void arm_restore_after_loss(ServiceState& state, CommandOperations& ops, std::uint64_t epoch) {
  if (epoch != state.connection_epoch.load()) {
    BOOST_LOG(logging::info_logger) << "Skipping restore after disconnect because a newer connection is active (epoch="
                                    << epoch << ", current=" << state.connection_epoch.load() << ")";
    return;
  }
  BOOST_LOG(logging::info_logger) << "Client disconnected; restoring the user's layout: the first attempt in 5 s, "
                                     "failed ones backing off 1, 3, 5, 10, 15, 20, then 30 s.";
  ops.arm_restore(state, RestoreArming{epoch, kRestoreGraceMs, "disconnect", false});
}

}  // namespace

void on_pipe_error(std::uint64_t epoch, ServiceState& state, std::atomic<bool>* connection_lost,
                   const std::string& message) {
  // Loaded once, so the epoch in the log line is the one that was compared.
  const auto current = state.connection_epoch.load();
  if (epoch != current) {
    BOOST_LOG(logging::info_logger) << "Ignoring async pipe error from stale connection (epoch=" << epoch
                                    << ", current=" << current << ")";
    return;
  }
  BOOST_LOG(logging::error_logger) << "Async pipe error: " << message << "; handling disconnect and revert policy.";
  lose_connection(state, connection_lost);
}

void on_pipe_broken(std::uint64_t epoch, ServiceState& state, std::atomic<bool>* connection_lost) {
  const auto current = state.connection_epoch.load();
  if (epoch != current) {
    BOOST_LOG(logging::info_logger) << "Ignoring disconnect notification from stale connection (epoch=" << epoch
                                    << ", current=" << current << ")";
    return;
  }
  // What the helper does next is the revert policy's to say, once the worker is joined.
  BOOST_LOG(logging::warning_logger) << "Client disconnected (broken pipe).";
  lose_connection(state, connection_lost);
}

void handle_control_message(ServiceState& state, CommandOperations& ops, std::atomic<bool>* running,
                            const ReplySender& send, std::span<const std::uint8_t> bytes) {
  const auto message = decode_control_message(bytes);
  if (!message) {
    return;
  }
  switch (message->type) {
    case static_cast<std::uint8_t>(MessageType::Apply): {
      std::string error_text;
      const bool success = ops.handle_apply(state, payload_text(*message), error_text);
      const auto reply = encode_apply_result(success, error_text);
      send(reply);
      return;
    }
    case static_cast<std::uint8_t>(MessageType::Revert):
      handle_revert(state, ops);
      return;
    case static_cast<std::uint8_t>(MessageType::Stop):
      if (running != nullptr) {
        *running = false;
      }
      state.queue_cv.notify_all();
      return;
    default:
      break;
  }

  apply_optional_device_list(state, ops, message->payload);
  switch (message->type) {
    case static_cast<std::uint8_t>(MessageType::ResetPersistence):
      if (state.display_stack_ready()) {
        const auto use = state.use_display_stack();
        (void)state.settings_manager->resetPersistence();
      }
      return;
    case static_cast<std::uint8_t>(MessageType::ExportGolden): {
      if (state.restore.owed()) {
        BOOST_LOG(logging::warning_logger) << "Keeping the existing golden restore snapshot: a restore of the user's "
                                              "layout is still owed, so the displays may show a stream's layout.";
        return;
      }
      const bool saved = ops.save_display_snapshot(state, state.golden_snapshot_path);
      BOOST_LOG(logging::info_logger) << "Export golden restore snapshot result=" << bool_text(saved);
      if (saved) {
        // The folder's files are this helper's and nothing is owed for them.
        ops.record_restore_owed(state, false);
      }
      return;
    }
    case static_cast<std::uint8_t>(MessageType::Disarm):
      handle_disarm(state, ops);
      return;
    case static_cast<std::uint8_t>(MessageType::SnapshotOnly): {
      // A host that restarts mid-stream begins as every host does; taken now, the snapshot would
      // record the stream's layout and push the user's own to the previous file, and the restore
      // would then put the stream's layout back.
      if (state.restore.owed()) {
        BOOST_LOG(logging::warning_logger) << "Keeping the existing session snapshot: a restore of the user's layout "
                                              "is still owed, so the displays may show a stream's layout.";
        return;
      }
      const bool saved = ops.save_session_snapshot(state, "snapshot-only");
      BOOST_LOG(logging::info_logger) << "Saved current session snapshot ("
                                      << "snapshot-only"
                                      << "): " << bool_text(saved);
      if (saved) {
        // A session that ends before any change leaves this snapshot behind: the record tells the
        // next helper that nothing is owed for it, and its host's SnapshotOnly replaces it.
        ops.record_restore_owed(state, false);
      }
      return;
    }
    case static_cast<std::uint8_t>(MessageType::Heartbeat):
      handle_heartbeat(state, send);
      return;
    default:
      BOOST_LOG(logging::warning_logger) << "Unknown message type: " << static_cast<unsigned>(message->type);
      return;
  }
}

void command_worker(std::stop_token /*stop*/, std::uint64_t epoch, ServiceState& state, CommandOperations& ops,
                    std::atomic<bool>* running, const ReplySender& send) {
  // Evaluated afresh at each call. A null running counts as still running, which leaves
  // worker_stop and the epoch to end the loop.
  const auto should_end = [&] {
    return state.worker_stop.load() || (running != nullptr && !running->load()) ||
           state.connection_epoch.load() != epoch;
  };
  while (!should_end()) {
    std::optional<std::vector<std::uint8_t>> message;
    {
      std::unique_lock lock(state.queue_mutex);
      // Sliced, so a flag cleared without the lock (main's running) is still seen within 200 ms.
      state.queue_cv.wait_for(lock, std::chrono::milliseconds(200),
                              [&] { return should_end() || !state.message_queue.empty(); });
      // Tested ahead of the queue, so ending wins over messages that are still waiting.
      if (should_end()) {
        return;
      }
      if (state.message_queue.empty()) {
        continue;
      }
      // Moved out before the lock is released; the handler then owns its bytes while callbacks
      // append to the queue.
      message = std::move(state.message_queue.front());
      state.message_queue.pop_front();
    }
    if (!message->empty()) {
      // A message that throws a standard exception is logged and given up, and the loop goes on
      // with the next one.
      try {
        handle_control_message(state, ops, running, send, *message);
      } catch (const std::exception& error) {
        BOOST_LOG(logging::error_logger) << "IPC framing error in command worker: " << error.what();
      }
    }
    if (state.worker_stop.load()) {
      return;
    }
  }
}

void handle_disconnect(ServiceState& state, CommandOperations& ops, std::atomic<bool>* running, std::uint64_t epoch) {
  const auto current = state.connection_epoch.load();
  if (epoch != current) {
    BOOST_LOG(logging::info_logger) << "Ignoring disconnect event from stale connection (epoch=" << epoch
                                    << ", current=" << current << ")";
    return;
  }
  // The post-apply task starts delayed re-applies of its own: it goes first.
  ops.join_post_apply(state);
  state.stop_delayed_reapply();

  if (!state.has_last_applied_config() && !state.restore.requested() && !state.restore.owed()) {
    BOOST_LOG(logging::info_logger) << "Client disconnected with nothing applied and no restore owed; the helper ends.";
    if (running != nullptr) {
      *running = false;
    }
    state.queue_cv.notify_all();
    return;
  }

  const auto now = state.now_ms();
  const auto last_apply = state.last_apply_ms.load();
  if (!state.restore.revert_requested_on(epoch) && last_apply > 0 && last_apply <= now &&
      now - last_apply <= kDisconnectDeferralMs && state.has_last_applied_config()) {
    BOOST_LOG(logging::info_logger) << "Client disconnected " << (now - last_apply)
                                    << "ms after APPLY; deferring restore to avoid thrash.";
    // The deferral only delays the restore: once the re-checks are done, the restore is armed as
    // a later disconnect would arm it, unless a host connected meanwhile (its Apply, Revert or
    // Disarm, or the connection start, stops the re-apply first) or the helper is ending.
    ops.start_delayed_reapply(state, {std::chrono::milliseconds(250), std::chrono::milliseconds(750)},
                              [&state, &ops, running, epoch] {
                                if (running == nullptr || running->load()) {
                                  arm_restore_after_loss(state, ops, epoch);
                                }
                              });
    return;
  }
  arm_restore_after_loss(state, ops, epoch);
}

}  // namespace display_helper
