// Restore polling and the event pump on threads of their own, on the scenario clock. The pump's
// thread delivers display events to polling; a loop that ends stops the pump and so joins that
// thread. Neither may ever wait for the other: here a restore is confirmed, a Revert arrives as
// the loop ends and a display event comes in while the loop stops the pump, in both orders; and
// the Revert's start of polling meets the stop of the pump.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "display_helper/restore/restore_polling.h"
#include "display_helper/restore/tests/restore_attempt_test_support.h"
#include "display_helper/service/testing/scenario_clock.h"
#include "display_helper/state/service_state.h"
#include "ipc/testing/pipes_test_log.h"
#include "logging/tests/test_support.h"
#include "win32/testing/wait_until.h"

namespace display_helper {
namespace {

using namespace std::chrono_literals;
// The host's Revert on connection 1.
const RestoreArming kRevert{1, 0, "revert", true};

// An event pump as the helper's is one: reasons are delivered on the pump's own thread in the
// order they were sent, those sent before a stop still reach the callback, and stop() joins the
// thread, so whoever stops the pump waits until the reason in delivery has been handled.
class ThreadedPump {
 public:
  ~ThreadedPump() { stop(); }

  void start(std::function<void(const char*)> callback) {
    const std::lock_guard control(control_mutex_);
    stop_locked();
    callback_ = std::move(callback);
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }

  void stop() {
    const std::lock_guard control(control_mutex_);
    stop_locked();
  }

  void send(std::string reason) {
    {
      const std::lock_guard lock(mutex_);
      queue_.push_back(std::move(reason));
    }
    changed_.notify_all();
  }

  // Waits, for real and bounded, until the pump has begun (or finished) delivering `count` reasons.
  bool wait_until_delivering(int count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return begun_ >= count; });
  }
  bool wait_until_delivered(int count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return finished_ >= count; });
  }
  [[nodiscard]] int delivered() {
    const std::lock_guard lock(mutex_);
    return finished_;
  }

 private:
  void stop_locked() {
    if (thread_.joinable()) {
      thread_.request_stop();
      changed_.notify_all();
      thread_.join();
    }
    callback_ = nullptr;
  }

  void run(const std::stop_token& stop) {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait_for(lock, 200ms, [&] { return !queue_.empty() || stop.stop_requested(); });
      while (!queue_.empty()) {
        const auto reason = std::move(queue_.front());
        queue_.pop_front();
        ++begun_;
        changed_.notify_all();
        lock.unlock();
        callback_(reason.c_str());
        lock.lock();
        ++finished_;
        changed_.notify_all();
      }
      if (stop.stop_requested()) {
        return;
      }
    }
  }

  std::mutex control_mutex_;
  std::jthread thread_;
  std::function<void(const char*)> callback_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> queue_;
  int begun_{0};
  int finished_{0};
};

// What meets the end of the loop, and which thread enters its wait first.
enum class Order {
  pump_first,        // an event is being handled on the pump's thread when the loop stops the pump
  polling_first,     // the loop already waits for the pump's thread when the event is handled there
  start_meets_stop,  // the Revert starts polling on its own thread while the loop stops the pump
};

struct OrderRow {
  const char* name;
  Order order;
};

class RestoreJoinOrder : public ::testing::TestWithParam<OrderRow> {
 protected:
  RestoreJoinOrder() {
    state = std::make_unique<ServiceState>(DisplayStackFactory{}, clock);
    state->golden_snapshot_path = folder.path() / "display_golden_restore.json";
    logging::testing::write_file(state->golden_snapshot_path, testing::servable_snapshot_text());
    state->running_flag = &running;

    platform.start_event_pump = [this](std::function<void(const char*)> callback) {
      ++pump_starts;
      pump.start(std::move(callback));
    };
    platform.stop_event_pump = [this] {
      ++pump_stops;
      if (hook_armed.exchange(false)) {
        revert_and_event_as_the_loop_ends();
      }
      pump.stop();
      if (pump_stops.load() == 1) {
        first_loop_stopped_pump = true;
      }
    };
    platform.attempt_restore = [this](ServiceState&, const HelperPlatform&, const RestoreCancelled&, std::stop_token) {
      return ++attempts >= 1;
    };
  }

  ~RestoreJoinOrder() override {
    clock->run_free();
    if (reverting.joinable()) {
      reverting.join();
    }
    state.reset();
  }

  // Runs on the polling thread inside its ending: a Revert arrives on another thread, or a monitor
  // arrives on the pump's.
  void revert_and_event_as_the_loop_ends() {
    if (GetParam().order == Order::start_meets_stop) {
      reverting = std::jthread([this] { arm_restore(*state, platform, kRevert); });
      // Give the start every chance to get in between: it must wait for the stop to finish, or it
      // would take the pump that is being stopped for running.
      win32::testing::wait_until([this] { return state->restore.polling(); }, 1s);
      return;
    }
    pump.send("wm_devicechange");
    if (GetParam().order == Order::pump_first) {
      // Let the pump's thread take up the event before this thread joins it.
      pump.wait_until_delivering(1, 20s);
      pump.wait_until_delivered(1, 2s);
    }
  }

  // Lets the scenario time run until the condition holds, for at most 20 s of real time.
  bool run_until(const std::function<bool()>& condition) {
    const auto real_until = std::chrono::steady_clock::now() + 20s;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > real_until) {
        return condition();
      }
      clock->step(clock->steady_ms() + 1000);
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  // Threads that wait for each other never come back: the test cannot end them and says so.
  void fail_hard_unless(bool finished, const char* what) {
    if (finished) {
      return;
    }
    ADD_FAILURE() << what << " within 20 s: the event pump's thread and the polling thread wait for each other";
    std::fflush(stdout);
    std::_Exit(1);
  }

  logging::testing::TempFolder folder;
  platf::dxgi::testing::LogCapture log;
  std::shared_ptr<testing::ScenarioClock> clock = std::make_shared<testing::ScenarioClock>();
  std::unique_ptr<ServiceState> state;
  HelperPlatform platform;
  ThreadedPump pump;
  std::atomic<bool> running{true};
  std::atomic<int> attempts{0};
  std::atomic<int> pump_starts{0};
  std::atomic<int> pump_stops{0};
  std::atomic<bool> hook_armed{true};
  std::atomic<bool> first_loop_stopped_pump{false};
  std::jthread reverting;
};

TEST_P(RestoreJoinOrder, NeitherThreadWaitsForTheOtherAndTheRevertIsServed) {
  state->connection_epoch = 1;
  arm_restore(*state, platform, kRevert);

  // The first attempt confirms the restore; its loop ends and stops the pump.
  fail_hard_unless(run_until([this] { return first_loop_stopped_pump.load(); }), "The first loop did not end");
  if (GetParam().order == Order::start_meets_stop) {
    reverting.join();
  } else {
    EXPECT_EQ(pump.delivered(), 1);
    // The Revert goes on as the command worker would: polling starts for it.
    arm_restore(*state, platform, kRevert);
  }
  fail_hard_unless(run_until([this] { return attempts.load() == 2 && !state->restore.polling(); }),
                   "The Revert's restore did not end");
  EXPECT_EQ(log.count("2|Restore confirmed (initial attempt); exiting helper."), 2u);
  EXPECT_FALSE(state->restore.polling());
  // The Revert's polling ran with a pump of its own.
  EXPECT_EQ(pump_starts.load(), 2);
  EXPECT_EQ(pump_stops.load(), 2);
  EXPECT_FALSE(running.load());
}

INSTANTIATE_TEST_SUITE_P(Orders, RestoreJoinOrder,
                         ::testing::Values(OrderRow{"EventHandledBeforeThePumpStops", Order::pump_first},
                                           OrderRow{"EventHandledWhileThePumpStops", Order::polling_first},
                                           OrderRow{"StartWhileThePumpStops", Order::start_meets_stop}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace display_helper
