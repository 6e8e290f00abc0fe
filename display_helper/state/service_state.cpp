/*
 * Builds the display-settings stack on first use, marks the display changes the helper makes
 * itself, guards the last applied configuration and ends the threads in a fixed order. A StackUse
 * taken for a change holds the stack's lock and an OwnDisplayChange, which raises a counter while
 * it lives and leaves a deadline behind; display_change_is_own reads both. The stack pointers are
 * set only once display_stack_ready has returned true.
 */
#include "display_helper/state/service_state.h"

#include <stdexcept>
#include <utility>

#include "logging/logging.h"

namespace display_helper {

ServiceState::ServiceState(DisplayStackFactory stack_factory, std::shared_ptr<ServiceClock> service_clock)
    : clock(service_clock ? std::move(service_clock) : std::make_shared<SteadyServiceClock>()),
      display_stack_factory(std::move(stack_factory)) {}

ServiceState::~ServiceState() {
  // Each thread goes before the threads it can start: the command worker starts the post-apply
  // task, that task the delayed re-apply, the re-apply (after a lost host) restore polling.
  {
    // worker_stop is atomic, but setting it under queue_mutex keeps a waiter that has just tested
    // it under that lock from sleeping through the notify.
    std::lock_guard lock(queue_mutex);
    worker_stop = true;
  }
  queue_cv.notify_all();
  stop_and_join(command_worker_thread);
  stop_and_join(post_apply_thread);
  stop_delayed_reapply();
  std::jthread polling;
  {
    // Only the move happens under the lock; the join runs without it, so a polling thread that
    // needs this mutex to finish can get it.
    std::lock_guard lock(restore_control_mutex);
    polling = std::move(restore_poll_thread);
  }
  // The stop is requested before interrupt wakes a paused loop, so the woken loop finds it set.
  polling.request_stop();
  restore.interrupt();
  stop_and_join(polling);
  stop_and_join(hdr_blank_thread);
}

ServiceState::OwnDisplayChange::OwnDisplayChange(ServiceState& state) : state_(state) { ++state_.own_display_changes; }

// Only ever moves the deadline later: a failed exchange reloads current, and the loop ends once a
// later deadline stands. The counter drops last, so display_change_is_own sees no gap between the
// change and its echo.
ServiceState::OwnDisplayChange::~OwnDisplayChange() {
  const auto echo_until = state_.now_ms() + kOwnDisplayChangeEchoMs;
  auto current = state_.own_display_change_until_ms.load();
  while (current < echo_until && !state_.own_display_change_until_ms.compare_exchange_weak(current, echo_until)) {
  }
  --state_.own_display_changes;
}

// own_ is destroyed before lock_, so the echo deadline is stored while the stack is still locked.
ServiceState::StackUse::StackUse(ServiceState& state, StackAccess access) : lock_(state.display_stack_mutex) {
  if (access == StackAccess::change) {
    own_.emplace(state);
  }
}

bool ServiceState::display_change_is_own() const {
  return own_display_changes.load() > 0 || now_ms() < own_display_change_until_ms.load();
}

void ServiceState::stop_and_join(std::jthread& thread) {
  if (!thread.joinable()) {
    return;
  }
  thread.request_stop();
  if (thread.get_id() == std::this_thread::get_id()) {
    // Joining oneself would throw; the thread ends on its own once it returns.
    thread.detach();
    return;
  }
  thread.join();
}

void ServiceState::stop_delayed_reapply() {
  std::lock_guard lock(delayed_reapply_mutex);
  stop_and_join(delayed_reapply_thread);
}

void ServiceState::replace_delayed_reapply(std::jthread thread) {
  std::lock_guard lock(delayed_reapply_mutex);
  stop_and_join(delayed_reapply_thread);
  delayed_reapply_thread = std::move(thread);
}

bool ServiceState::display_stack_ready() {
  const auto state = display_stack_state.load();
  if (state == DisplayStackState::Ready) {
    return true;
  }
  if (state == DisplayStackState::Failed) {
    return false;
  }
  std::call_once(display_stack_once, [this] { init_display_stack(); });
  return display_stack_state.load() == DisplayStackState::Ready;
}

// Exceptions stay inside: one that escaped would leave the once_flag unset and let the next caller
// build again.
void ServiceState::init_display_stack() {
  try {
    if (!display_stack_factory) {
      throw std::runtime_error("no display stack on this platform");
    }
    DisplayStack stack = display_stack_factory();
    // api_layer is not required, so it may be null in a Ready stack.
    if (!stack.display_control || !stack.settings_manager) {
      throw std::runtime_error("incomplete display stack");
    }
    api_layer = std::move(stack.api_layer);
    display_control = std::move(stack.display_control);
    settings_manager = std::move(stack.settings_manager);
    // Stored after the pointers, since a caller that reads Ready skips call_once and may use them
    // at once.
    display_stack_state = DisplayStackState::Ready;
  } catch (...) {
    BOOST_LOG(logging::error_logger) << "Display helper: failed to initialize display controller stack.";
    api_layer.reset();
    display_control.reset();
    settings_manager.reset();
    display_stack_state = DisplayStackState::Failed;
  }
}

void ServiceState::set_last_applied_config(std::optional<velkor::SingleDisplayConfiguration> config) {
  std::lock_guard lock(last_applied_mutex);
  last_applied_config = std::move(config);
}

bool ServiceState::has_last_applied_config() const {
  std::lock_guard lock(last_applied_mutex);
  return last_applied_config.has_value();
}

std::optional<velkor::SingleDisplayConfiguration> ServiceState::last_applied_config_copy() const {
  std::lock_guard lock(last_applied_mutex);
  return last_applied_config;
}

}  // namespace display_helper
