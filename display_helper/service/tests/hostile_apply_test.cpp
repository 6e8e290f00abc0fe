// The command worker with the real Apply handler, on a thread whose stack is as small as the one
// Windows gives a thread by default: a hostile Apply must end in a reply, and the worker must go on.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "display_helper/restore/tests/restore_attempt_test_support.h"
#include "display_helper/service/command_worker.h"
#include "display_helper/service/command_worker_bindings_restore.h"
#include "display_helper/state/control_protocol.h"

namespace display_helper {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kWindowsThreadStack = 1024 * 1024;

// Runs the body to its end on a new thread with a stack of the given size.
void run_on_stack_of(std::size_t bytes, std::function<void()> body) {
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, bytes), 0);
  pthread_t thread;
  const auto entry = [](void* argument) -> void* {
    (*static_cast<std::function<void()>*>(argument))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attributes, entry, &body), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
}

Bytes message(MessageType type, const std::string& payload) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(payload.data());
  return encode_plain_message(static_cast<std::uint8_t>(type), {bytes, payload.size()});
}

class HostileApply : public testing::RestoreFixture {
 protected:
  HostileApply() {
    two_extended_displays();
    state->connection_epoch = 3;
    state->queue_epoch = 3;
  }

  // Queues the messages, then runs the worker on a small stack until the last one (a Stop) ends it.
  std::vector<Bytes> serve(const std::vector<Bytes>& messages) {
    for (const auto& bytes : messages) {
      on_pipe_message(3, *state, bytes);
    }
    std::vector<Bytes> replies;
    RestoreOperations ops(recording_platform());
    const ReplySender send = [&replies](std::span<const std::uint8_t> bytes) {
      replies.emplace_back(bytes.begin(), bytes.end());
    };
    run_on_stack_of(kWindowsThreadStack, [&] { command_worker({}, 3, *state, ops, &running, send); });
    return replies;
  }
};

TEST_F(HostileApply, DeepPayloadIsRefusedAndTheNextHeartbeatAnswered) {
  EXPECT_CALL(*manager, applySettings(::testing::_)).Times(0);
  const std::string deep = R"({"":)" + std::string(30'000, '[') + std::string(30'000, ']') + "}";
  ASSERT_LE(deep.size() + 1, 65536u);  // one frame of the host

  const auto replies =
      serve({message(MessageType::Apply, deep), message(MessageType::Heartbeat, ""), message(MessageType::Stop, "")});

  EXPECT_THAT(replies, ::testing::ElementsAre(encode_apply_result(false, "Invalid display configuration payload"),
                                              encode_heartbeat_reply()));
  EXPECT_EQ(log.count("4|Failed to parse SingleDisplayConfiguration JSON: "), 1u) << log.text();
  EXPECT_NE(log.text().find("JSON nested deeper than 32 levels"), std::string::npos) << log.text();
  EXPECT_FALSE(running);
}

}  // namespace
}  // namespace display_helper
