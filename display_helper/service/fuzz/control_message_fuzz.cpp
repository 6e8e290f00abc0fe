// Control messages from a hostile host, through the real decoder, command worker, Apply handler
// and settings manager over a fake desk. The input is a run of messages, each a little-endian
// 16-bit length and its bytes; the worker handles them in order until the first Stop.
// Properties: exactly one ApplyResult per Apply and one 254 per Heartbeat, in order, and nothing
// else; the exclusion list is always sorted, unique and normalised.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <unistd.h>

#include "display_helper/restore/apply_handler.h"
#include "display_helper/restore/post_apply.h"
#include "display_helper/restore/restore_polling.h"
#include "display_helper/service/command_worker.h"
#include "display_helper/service/command_worker_bindings.h"
#include "display_helper/snapshots/device_exclusions.h"
#include "display_helper/snapshots/fuzz/fake_desk.h"
#include "logging/testing/dropping_log_sink.h"

namespace display_helper::fuzzing {
namespace {

using Bytes = std::vector<std::uint8_t>;

void check(bool holds) {
  if (!holds) {
    std::abort();
  }
}

void check_exclusions(ServiceState& state) {
  const auto ids = copy_snapshot_exclusions(state);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    check(!ids[i].empty() && normalize_device_id(ids[i]) == ids[i]);
    check(i == 0 || ids[i - 1] < ids[i]);
  }
}

// The real Apply handler, exclusions and snapshot files; restore polling is only asked for,
// never started, so one input runs on one thread apart from the post-apply follow-ups.
class FuzzOperations final : public SnapshotBoundOperations {
 public:
  bool handle_apply(ServiceState& state, const std::string& payload, std::string& error_text) override {
    return display_helper::handle_apply(state, platform_, payload, error_text);
  }
  void join_post_apply(ServiceState& state) override { display_helper::join_post_apply(state); }
  void start_delayed_reapply(ServiceState&, std::vector<std::chrono::milliseconds>, std::function<void()>) override {}
  void set_snapshot_exclusions(ServiceState& state, const std::vector<std::string>& ids) override {
    SnapshotBoundOperations::set_snapshot_exclusions(state, ids);
    check_exclusions(state);
  }
  bool save_session_snapshot(ServiceState& state, const std::string&) override {
    return save_display_snapshot(state, state.current_snapshot_path);
  }
  void join_restore_poll(ServiceState& state, const std::string& why) override {
    display_helper::join_restore_poll(state, platform_, why);
  }
  // The restore's state is armed as the real arming does; no polling thread is started.
  void arm_restore(ServiceState& state, const RestoreArming& arming) override {
    state.restore.arm(arming, state.now_ms());
  }
  void delete_restore_tasks() override {}

 private:
  HelperPlatform platform_ = [] {
    HelperPlatform platform;
    platform.create_restore_task = [] { return true; };
    platform.validate_topology = [](ServiceState& state, const velkor::ActiveTopology& topology) {
      return state.display_control->isTopologyValid(topology);
    };
    return platform;
  }();
};

std::vector<Bytes> split_messages(const std::uint8_t* data, std::size_t size) {
  std::vector<Bytes> messages;
  std::size_t at = 0;
  while (size - at >= 2) {
    const std::size_t length = std::min<std::size_t>(data[at] | (data[at + 1] << 8), size - at - 2);
    at += 2;
    messages.emplace_back(data + at, data + at + length);
    at += length;
  }
  return messages;
}

// The type as the host's layouts give it: length-prefixed when the prefix fits, else plain.
int type_of(const Bytes& message) {
  if (message.empty()) {
    return -1;
  }
  if (message.size() >= 5) {
    const std::uint64_t n = message[0] | (message[1] << 8) | (message[2] << 16) | (std::uint64_t{message[3]} << 24);
    if (n != 0 && n + 4 <= message.size()) {
      return message[4];
    }
  }
  return message[0];
}

const std::set<std::string> kApplyErrors = {"Invalid display configuration payload",
                                            "Display configuration failed validation",
                                            "Helper failed to apply requested display configuration"};

void check_replies(const std::vector<Bytes>& messages, const std::vector<Bytes>& replies) {
  std::size_t next = 0;
  for (const auto& message : messages) {
    const int type = type_of(message);
    if (type == 255) {
      break;
    }
    if (type == 1) {
      check(next < replies.size());
      const auto& reply = replies[next++];
      check(reply.size() >= 2 && reply[0] == 6 && reply[1] <= 1);
      if (reply[1] == 1) {
        check(reply.size() == 2);
      } else {
        check(kApplyErrors.contains(std::string(reply.begin() + 2, reply.end())));
      }
    } else if (type == 254) {
      check(next < replies.size() && replies[next++] == Bytes{254});
    }
  }
  check(next == replies.size());
}

}  // namespace
}  // namespace display_helper::fuzzing

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  display_helper::fuzzing::silence_library_log();
  logging::testing::drop_every_log_line();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace display_helper;
  using namespace display_helper::fuzzing;
  static const auto folder = std::filesystem::temp_directory_path() / ("control_fuzz_" + std::to_string(getpid()));

  auto messages = split_messages(data, size);
  std::vector<Bytes> replies;
  {
    ServiceState state(fake_desk_stack(std::make_shared<FakeDesk>(std::vector<std::string>{"{a}", "{b}", "{c}"})),
                       std::make_shared<FuzzClock>());
    state.golden_snapshot_path = folder / "display_golden_restore.json";
    state.current_snapshot_path = folder / "display_session_current.json";
    state.previous_snapshot_path = folder / "display_session_previous.json";
    state.restore_record_path = folder / "display_restore_owed.json";
    std::atomic<bool> running{true};
    state.running_flag = &running;
    state.connection_epoch = 1;
    state.queue_epoch = 1;
    for (const auto& message : messages) {
      on_pipe_message(1, state, message);
    }
    // Ends the worker once the input is handled, unless the input stopped it first.
    on_pipe_message(1, state, Bytes{255});
    FuzzOperations ops;
    const ReplySender send = [&replies](std::span<const std::uint8_t> bytes) {
      replies.emplace_back(bytes.begin(), bytes.end());
    };
    command_worker({}, 1, state, ops, &running, send);
    check(!running);
    check_exclusions(state);
  }
  check_replies(messages, replies);
  return 0;
}
