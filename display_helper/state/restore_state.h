#pragma once

// RestoreState: the one owner of the restore's state, shared by the threads that arm, run,
// wake and cancel restore polling. One lock holds together what a decision reads: the phase of
// polling, why a restore is owed, the generation that tells a cancelled loop from the current
// one, the connection that armed it, the event window, the back-off and the wake-up. Every
// operation is one step under that lock; none blocks except the paused wait, and none is
// ever taken on the event pump's thread longer than one step, so a thread that stops the pump
// never waits for the pump while the pump waits for it.
//
// Platform-free and without I/O: what is kept on disk (the snapshot folder's record of an owed
// restore) is read and written by the callers, who tell this object what they found.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

namespace display_helper {

// idle: no polling thread works for a restore. running: the polling thread waits for the next
// attempt. attempting: an attempt runs. paused: a window passed without an event; the thread
// waits for the next display event or arming, with the event pump still running.
enum class RestorePhase : std::uint8_t { idle, running, attempting, paused };

enum class RestoreWindow : std::uint8_t { primary = 0, event = 1 };

inline constexpr std::int64_t kPrimaryWindowMs = 120'000;
inline constexpr std::int64_t kEventWindowMs = 30'000;
inline constexpr std::int64_t kRestoreEventDebounceMs = 500;
inline constexpr std::int64_t kOpenWindowWaitMs = 500;
inline constexpr std::int64_t kIdleWaitMs = 3000;
// Seconds; entry 0 is the reset position and never a delay after a failure.
inline constexpr std::array<std::int64_t, 8> kRestoreBackoffSchedule{0, 1, 3, 5, 10, 15, 20, 30};

std::int64_t restore_window_length_ms(RestoreWindow window);
const char* restore_window_name(RestoreWindow window);

// What asks for a restore: Revert, a lost host (or a silent one) and restore mode.
struct RestoreArming {
  std::uint64_t epoch{0};    // the connection that asked; 0 in restore mode
  std::int64_t grace_ms{0};  // the first attempt waits at least this long
  std::string grace_reason;  // for the log: "revert", "disconnect"
  bool host_revert{false};   // the host sent Revert on that connection
};

struct ArmOutcome {
  bool start_thread{false};  // polling was idle: the caller starts the thread and the event pump
  std::uint64_t generation{0};
  bool grace_moved{false};
  RestorePhase was{RestorePhase::idle};
};

enum class EventOutcome : std::uint8_t {
  ignored,         // nothing is being restored
  debounced,       // within 500 ms of the last accepted event: no wake-up, the back-off still reset
  during_attempt,  // an attempt runs: another one follows if it fails
  accepted,        // the window opened or grew and the loop was woken
};

struct WaitPlan {
  std::int64_t timeout_ms{kIdleWaitMs};
  bool open{false};     // a window is open: look for events every 500 ms
  bool expired{false};  // a window passed (now cleared)
  RestoreWindow kind{RestoreWindow::event};
};

struct AttemptEnd {
  std::int64_t delay_s{0};  // the back-off before the next attempt (failed attempts only)
};

enum class PauseOutcome : std::uint8_t { paused, woken, cancelled };
enum class PausedWait : std::uint8_t { resumed, still_paused, cancelled };

class RestoreState {
 public:
  // ---- Polling ----

  // Arms a restore: a primary window from now, the back-off reset, the grace (never moved
  // earlier) and a wake-up. Idle polling becomes running and the caller starts a thread for the
  // generation returned; a paused loop resumes; a running one takes the new window.
  ArmOutcome arm(const RestoreArming& arming, std::int64_t now_ms);
  // Cancels polling: a new generation, the phase idle, the window and the back-off cleared, the
  // waiting loop woken. Returns the phase it left.
  RestorePhase cancel();
  // Wakes every wait (the service ends: the loop sees its stop request).
  void interrupt();

  [[nodiscard]] bool current(std::uint64_t generation) const;
  [[nodiscard]] std::uint64_t generation() const;
  [[nodiscard]] RestorePhase phase() const;
  [[nodiscard]] bool polling() const { return phase() != RestorePhase::idle; }
  // The connection that armed the running restore (0: restore mode, or none).
  [[nodiscard]] std::uint64_t armed_by() const;
  // The host sent Revert on this connection (and no Disarm after it). A Revert speaks for the
  // connection that sent it: a later host's stream is a stream of its own.
  [[nodiscard]] bool revert_requested_on(std::uint64_t epoch) const;

  // The loop's side; each does nothing (and says so) for a generation that is not current.
  [[nodiscard]] std::int64_t next_attempt_ms() const;
  bool begin_attempt(std::uint64_t generation);
  // After a failed attempt: the next delay of the back-off. end_attempt also leaves the
  // attempting phase and clears a window that passed during the attempt; an event that came
  // during it leaves a wake-up for another attempt.
  AttemptEnd back_off(std::uint64_t generation, std::int64_t now_ms);
  AttemptEnd end_attempt(std::uint64_t generation, bool restored, std::int64_t now_ms);
  WaitPlan plan_wait(std::uint64_t generation, std::int64_t now_ms);
  // Consumes a pending wake-up.
  bool take_wake(std::uint64_t generation);
  // After a window passed without an event. A wake-up that came meanwhile (an event, an arming)
  // keeps the loop running instead.
  PauseOutcome pause(std::uint64_t generation);
  // Waits (at most `bound` of real time) while paused.
  PausedWait wait_while_paused(std::uint64_t generation, const std::stop_token& stop, std::chrono::milliseconds bound);
  // The back-off is spent once a restore is confirmed.
  void reset_backoff(std::uint64_t generation);
  // The loop ends: idle, when it still owns polling (then true, and the caller stops the pump).
  bool finish(std::uint64_t generation);

  // The event pump's display events, already told from the helper's own echo.
  EventOutcome take_event(std::int64_t now_ms);

  // ---- What is owed ----

  // A restore was asked for (Revert, a lost host, restore mode) and not yet confirmed; an Apply
  // and Disarm take the request back.
  [[nodiscard]] bool requested() const;
  void clear_request();

  // A restore is owed: a stream's change of the displays has not been undone, by this run or by
  // an earlier one whose snapshots this helper took over.
  [[nodiscard]] bool owed() const;
  [[nodiscard]] bool owed_by_earlier_run() const;
  void inherit();
  [[nodiscard]] bool owed_by_stream() const;
  // This run's stream is about to change the displays. The first change of a stream keeps the
  // layout from just before it (a snapshot text, when it could be read) and answers true; later
  // ones keep the first.
  bool begin_stream_change(std::optional<std::string> layout_before = std::nullopt);
  // The stream's first change turned out to change nothing: it owes nothing after all. The layout
  // from before it stays for a Revert or a lost host within this run, which then only confirm it.
  void take_back_stream_change();
  // The layout from before this run's stream, kept in memory until a restore is confirmed or the
  // host disarms: the way back within the run when no snapshot file can serve.
  [[nodiscard]] std::optional<std::string> layout_before_stream() const;
  // That layout was put back: the stream's change is undone. True while an earlier run's restore
  // is still owed (it stays owed until its own files can serve).
  bool stream_change_undone();
  // A restore was confirmed, or the host disarmed: nothing is owed or asked for.
  void settle();
  // Disarm: also forgets the host's Revert.
  void disarm();

 private:
  void reset_window_locked();
  void wake_locked();
  AttemptEnd back_off_locked(std::int64_t now_ms);

  mutable std::mutex mutex_;
  std::condition_variable changed_;

  RestorePhase phase_{RestorePhase::idle};
  std::uint64_t generation_{0};
  std::uint64_t armed_by_{0};
  std::uint64_t revert_epoch_{0};
  bool wake_{false};

  std::int64_t window_deadline_ms_{0};
  RestoreWindow window_{RestoreWindow::event};
  std::int64_t last_event_ms_{0};
  std::int64_t attempt_window_ms_{0};  // the window's end when the running attempt began
  bool event_during_attempt_{false};
  std::size_t backoff_index_{0};
  std::int64_t next_attempt_ms_{0};

  bool requested_{false};
  bool owed_by_stream_{false};
  bool owed_by_earlier_run_{false};
  std::optional<std::string> layout_before_stream_;
};

}  // namespace display_helper
