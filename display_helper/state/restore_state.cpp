/*
 * Decides, one locked step at a time, when a restore loop may try, wait, pause or end, and keeps
 * the separate record of whether a restore is still owed. Arming hands out a generation; the loop
 * passes it back with each step, and a step whose generation has gone stale changes nothing.
 * Display events and armings reach the loop through the shared window, back-off and wake flag. The
 * record of what is owed ignores generations, so cancelling or finishing polling leaves it as it
 * was.
 */
#include "display_helper/state/restore_state.h"

#include <algorithm>
#include <utility>

namespace display_helper {

std::int64_t restore_window_length_ms(RestoreWindow window) {
  return window == RestoreWindow::primary ? kPrimaryWindowMs : kEventWindowMs;
}

const char* restore_window_name(RestoreWindow window) { return window == RestoreWindow::primary ? "primary" : "event"; }

// The caller holds the mutex. Zero means "none" in both times: no window is open, and the next
// event has no predecessor to be debounced against.
void RestoreState::reset_window_locked() {
  window_deadline_ms_ = 0;
  window_ = RestoreWindow::event;
  last_event_ms_ = 0;
}

// The caller holds the mutex. The flag stays set until the loop consumes it, so a wake-up that
// arrives while nobody waits is not lost.
void RestoreState::wake_locked() {
  wake_ = true;
  changed_.notify_all();
}

ArmOutcome RestoreState::arm(const RestoreArming& arming, std::int64_t now_ms) {
  std::lock_guard lock(mutex_);
  ArmOutcome outcome;
  outcome.was = phase_;
  requested_ = true;
  armed_by_ = arming.epoch;
  if (arming.host_revert) {
    revert_epoch_ = arming.epoch;
  }
  backoff_index_ = 0;
  // The later time wins: with now at 1,000,000 and a grace of 5000, a stored 1,003,000 moves to
  // 1,005,000 while a stored 1,010,000 stays. A grace of 0 leaves the stored time alone.
  if (arming.grace_ms > 0) {
    const auto candidate = now_ms + arming.grace_ms;
    if (next_attempt_ms_ == 0 || next_attempt_ms_ < candidate) {
      next_attempt_ms_ = candidate;
      outcome.grace_moved = true;
    }
  }
  window_deadline_ms_ = now_ms + kPrimaryWindowMs;
  window_ = RestoreWindow::primary;
  // Counts the arming as an event, so display changes in the next 500 ms are debounced unless an
  // attempt is running.
  last_event_ms_ = now_ms;
  if (phase_ == RestorePhase::idle) {
    // A loop that finished may still be on its way out: a generation of its own keeps it from
    // acting for this one.
    ++generation_;
    outcome.start_thread = true;
  }
  // A running attempt keeps its phase, because end_attempt moves it to running itself and
  // take_event treats events during it differently.
  if (phase_ != RestorePhase::attempting) {
    phase_ = RestorePhase::running;
  }
  outcome.generation = generation_;
  wake_locked();
  return outcome;
}

RestorePhase RestoreState::cancel() {
  std::lock_guard lock(mutex_);
  const auto was = phase_;
  // Makes the old loop's later steps fail their generation check, including take_wake, so the wake
  // flag set below cannot be consumed by it.
  ++generation_;
  phase_ = RestorePhase::idle;
  armed_by_ = 0;
  reset_window_locked();
  backoff_index_ = 0;
  next_attempt_ms_ = 0;
  wake_locked();
  return was;
}

// Leaves the wake flag alone; the paused wait returns because its predicate sees the stop request,
// which must therefore be made first. Taking the mutex keeps the notification from falling between
// that check and the sleep.
void RestoreState::interrupt() {
  std::lock_guard lock(mutex_);
  changed_.notify_all();
}

bool RestoreState::current(std::uint64_t generation) const {
  std::lock_guard lock(mutex_);
  return generation == generation_;
}

std::uint64_t RestoreState::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

RestorePhase RestoreState::phase() const {
  std::lock_guard lock(mutex_);
  return phase_;
}

std::uint64_t RestoreState::armed_by() const {
  std::lock_guard lock(mutex_);
  return armed_by_;
}

bool RestoreState::revert_requested_on(std::uint64_t epoch) const {
  std::lock_guard lock(mutex_);
  // Zero stands for "no Revert", so it must not match the cleared field.
  return epoch != 0 && revert_epoch_ == epoch;
}

std::int64_t RestoreState::next_attempt_ms() const {
  std::lock_guard lock(mutex_);
  return next_attempt_ms_;
}

bool RestoreState::begin_attempt(std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  if (generation != generation_ || phase_ == RestorePhase::idle) {
    return false;
  }
  phase_ = RestorePhase::attempting;
  attempt_window_ms_ = window_deadline_ms_;
  event_during_attempt_ = false;
  return true;
}

AttemptEnd RestoreState::back_off_locked(std::int64_t now_ms) {
  AttemptEnd end;
  // Successive failures from a reset wait 1, 3, 5, 10, 15, 20 and 30 seconds, then stay at 30. A
  // second failure at 1,000,000 sets the next attempt to 1,003,000.
  auto index = backoff_index_ + 1;
  if (index >= kRestoreBackoffSchedule.size()) {
    index = backoff_index_;
  }
  index = std::min(index, kRestoreBackoffSchedule.size() - 1);
  backoff_index_ = index;
  end.delay_s = kRestoreBackoffSchedule[index];
  next_attempt_ms_ = now_ms + end.delay_s * 1000;
  return end;
}

AttemptEnd RestoreState::back_off(std::uint64_t generation, std::int64_t now_ms) {
  std::lock_guard lock(mutex_);
  return generation == generation_ ? back_off_locked(now_ms) : AttemptEnd{};
}

AttemptEnd RestoreState::end_attempt(std::uint64_t generation, bool restored, std::int64_t now_ms) {
  std::lock_guard lock(mutex_);
  if (generation != generation_) {
    return {};
  }
  if (phase_ == RestorePhase::attempting) {
    phase_ = RestorePhase::running;
  }
  if (restored) {
    return {};
  }
  const auto end = back_off_locked(now_ms);
  // A window that passed during the attempt is over; one that an event or an arming opened or
  // extended meanwhile is not the window the attempt began in.
  if (attempt_window_ms_ != 0 && attempt_window_ms_ < now_ms && window_deadline_ms_ == attempt_window_ms_) {
    // With a window ending at 1,120,000, an attempt failing at 1,121,000 clears it here, so
    // plan_wait will not report it as expired. Had an event moved the end to 1,149,000, the
    // comparison would fail and the window would stay.
    window_deadline_ms_ = 0;
    window_ = RestoreWindow::event;
  }
  return end;
}

WaitPlan RestoreState::plan_wait(std::uint64_t generation, std::int64_t now_ms) {
  std::lock_guard lock(mutex_);
  WaitPlan plan;
  if (generation != generation_) {
    return plan;
  }
  // Read before the reset below, so an expired plan still names the window that passed.
  plan.kind = window_;
  if (window_deadline_ms_ != 0 && window_deadline_ms_ >= now_ms) {
    plan.open = true;
    plan.timeout_ms = kOpenWindowWaitMs;
  } else if (window_deadline_ms_ != 0) {
    plan.expired = true;
    // Clearing the deadline in the same step makes each expiry reported once.
    window_deadline_ms_ = 0;
    window_ = RestoreWindow::event;
  }
  return plan;
}

bool RestoreState::take_wake(std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  return generation == generation_ && std::exchange(wake_, false);
}

PauseOutcome RestoreState::pause(std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  if (generation != generation_) {
    return PauseOutcome::cancelled;
  }
  // Checking the flag and pausing under one lock leaves no gap: an event comes either before, and
  // is found here, or after, and resumes the paused phase.
  if (std::exchange(wake_, false)) {
    return PauseOutcome::woken;
  }
  phase_ = RestorePhase::paused;
  reset_window_locked();
  backoff_index_ = 0;
  next_attempt_ms_ = 0;
  return PauseOutcome::paused;
}

PausedWait RestoreState::wait_while_paused(std::uint64_t generation, const std::stop_token& stop,
                                           std::chrono::milliseconds bound) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, bound, [&] {
    return generation != generation_ || phase_ != RestorePhase::paused || stop.stop_requested();
  });
  // Tested before the phase, since a cancelled loop also finds the phase changed and must not take
  // that for a resume.
  if (generation != generation_ || stop.stop_requested()) {
    return PausedWait::cancelled;
  }
  return phase_ == RestorePhase::paused ? PausedWait::still_paused : PausedWait::resumed;
}

void RestoreState::reset_backoff(std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  if (generation == generation_) {
    backoff_index_ = 0;
    next_attempt_ms_ = 0;
  }
}

// False means cancel or a newer arming took polling over, so the caller must leave the pump alone.
// The generation stays; the idle phase already bars begin_attempt, and the next arm raises it.
bool RestoreState::finish(std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  if (generation != generation_ || phase_ == RestorePhase::idle) {
    return false;
  }
  phase_ = RestorePhase::idle;
  armed_by_ = 0;
  reset_window_locked();
  backoff_index_ = 0;
  next_attempt_ms_ = 0;
  wake_ = false;
  return true;
}

EventOutcome RestoreState::take_event(std::int64_t now_ms) {
  std::lock_guard lock(mutex_);
  if (phase_ == RestorePhase::idle) {
    return EventOutcome::ignored;
  }
  // Every event resets the back-off, a debounced one too.
  backoff_index_ = 0;
  next_attempt_ms_ = 0;
  const bool attempting = phase_ == RestorePhase::attempting;
  // Debounced events do not move the reference time: after one accepted at 1,000,000, an event at
  // 1,000,300 is dropped and one at 1,000,600 accepted.
  if (!attempting && last_event_ms_ != 0 && now_ms - last_event_ms_ < kRestoreEventDebounceMs) {
    return EventOutcome::debounced;
  }
  const auto new_end = now_ms + kEventWindowMs;
  // An event only extends a window.
  if (window_deadline_ms_ == 0 || window_deadline_ms_ <= now_ms || window_deadline_ms_ < new_end) {
    window_deadline_ms_ = new_end;
    window_ = RestoreWindow::event;
  }
  last_event_ms_ = now_ms;
  if (attempting) {
    // The attempt may have read the displays before this change: the wake-up waits for its end
    // and starts another one if it fails. Only the first event of an attempt is reported.
    wake_ = true;
    return std::exchange(event_during_attempt_, true) ? EventOutcome::debounced : EventOutcome::during_attempt;
  }
  // The paused wait tests the phase, not the wake flag, so a notification alone would send it back
  // to sleep.
  if (phase_ == RestorePhase::paused) {
    phase_ = RestorePhase::running;
  }
  wake_locked();
  return EventOutcome::accepted;
}

bool RestoreState::requested() const {
  std::lock_guard lock(mutex_);
  return requested_;
}

void RestoreState::clear_request() {
  std::lock_guard lock(mutex_);
  requested_ = false;
}

bool RestoreState::owed() const {
  std::lock_guard lock(mutex_);
  return owed_by_stream_ || owed_by_earlier_run_;
}

bool RestoreState::owed_by_earlier_run() const {
  std::lock_guard lock(mutex_);
  return owed_by_earlier_run_;
}

void RestoreState::inherit() {
  std::lock_guard lock(mutex_);
  owed_by_earlier_run_ = true;
}

bool RestoreState::owed_by_stream() const {
  std::lock_guard lock(mutex_);
  return owed_by_stream_;
}

bool RestoreState::begin_stream_change(std::optional<std::string> layout_before) {
  std::lock_guard lock(mutex_);
  if (owed_by_stream_) {
    return false;
  }
  owed_by_stream_ = true;
  layout_before_stream_ = std::move(layout_before);
  return true;
}

void RestoreState::take_back_stream_change() {
  std::lock_guard lock(mutex_);
  // The layout stays, but with the flag down the next begin_stream_change counts as a first one
  // and overwrites it, even with nothing.
  owed_by_stream_ = false;
}

bool RestoreState::stream_change_undone() {
  std::lock_guard lock(mutex_);
  owed_by_stream_ = false;
  layout_before_stream_.reset();
  return owed_by_earlier_run_;
}

std::optional<std::string> RestoreState::layout_before_stream() const {
  std::lock_guard lock(mutex_);
  return layout_before_stream_;
}

void RestoreState::settle() {
  std::lock_guard lock(mutex_);
  requested_ = false;
  owed_by_stream_ = false;
  owed_by_earlier_run_ = false;
  layout_before_stream_.reset();
}

void RestoreState::disarm() {
  // Called before locking because settle takes the same non-recursive mutex.
  settle();
  std::lock_guard lock(mutex_);
  revert_epoch_ = 0;
}

}  // namespace display_helper
