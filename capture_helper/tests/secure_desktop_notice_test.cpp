/*
 * Desktop switches are played into a SecureDesktopNotice, and its effects are checked at two
 * places: the bytes that reach the host end of an in-memory pipe and the captured log lines. Each
 * test feeds switches through switch_to() and then reads the pipe with host_received(). The notice
 * keeps its flag from one switch to the next, so the outcome of a switch depends on those played
 * before it in the same test.
 */
#include "capture_helper/secure_desktop_notice.h"

#include "ipc/testing/in_memory_pipe.h"
#include "ipc/testing/pipes_test_log.h"

#include <gtest/gtest.h>

namespace capture_helper {
namespace {

using platf::dxgi::AsyncNamedPipe;
using platf::dxgi::PipeResult;
using platf::dxgi::testing::InMemoryPipe;
using platf::dxgi::testing::LogCapture;

// A helper end of the communication pipe and the host end that reads what it sent.
class capture_helper_secure_desktop : public ::testing::Test {
 protected:
  // The host end stays a plain pipe so the tests see raw bytes. The helper end is wrapped in a
  // shared_ptr because the notice is handed a weak_ptr.
  capture_helper_secure_desktop() {
    auto [server, client] = InMemoryPipe::make_pair();
    _host = std::move(server);
    _pipe = std::make_shared<AsyncNamedPipe>(std::move(client));
  }

  // Reads with a zero timeout until a read fails or brings nothing, so it returns only what has
  // already arrived. Reading consumes the bytes: a second call in a test sees only what was sent
  // since the first.
  std::vector<std::uint8_t> host_received() {
    std::vector<std::uint8_t> all;
    std::array<std::uint8_t, 64> buffer{};
    std::size_t read = 0;
    while (_host->receive(buffer, read, 0) == PipeResult::Success && read > 0) {
      all.insert(all.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(read));
    }
    return all;
  }

  void switch_to(bool secure, const std::weak_ptr<AsyncNamedPipe>& pipe) {
    _notice.on_desktop_switch([secure] { return secure; }, pipe);
  }

  std::unique_ptr<InMemoryPipe> _host;
  std::shared_ptr<AsyncNamedPipe> _pipe;
  SecureDesktopNotice _notice;
  LogCapture _log;
};

TEST_F(capture_helper_secure_desktop, one_notice_per_secure_period_and_one_return_line) {
  switch_to(true, _pipe);
  switch_to(true, _pipe);
  EXPECT_TRUE(_notice.notified());
  switch_to(false, _pipe);
  EXPECT_FALSE(_notice.notified());
  switch_to(false, _pipe);

  EXPECT_EQ(host_received(), std::vector<std::uint8_t>{0x01});
  // All four switches are logged, but only the first of each pair changes the flag, hence one
  // notice and one return line.
  EXPECT_EQ(_log.count("2|Desktop switch detected!"), 4u);
  EXPECT_EQ(_log.count("2|Desktop switch - Secure desktop: YES"), 2u);
  EXPECT_EQ(_log.count("2|Desktop switch - Secure desktop: NO"), 2u);
  EXPECT_EQ(_log.count("2|Secure desktop detected - sending notification to main process"), 1u);
  EXPECT_EQ(_log.count("2|Sent secure desktop notification to main process"), 1u);
  EXPECT_EQ(_log.count("2|Returned to normal desktop"), 1u);
}

TEST_F(capture_helper_secure_desktop, a_notice_that_could_not_be_sent_is_not_retried_in_the_same_period) {
  auto [server, unconnected] = InMemoryPipe::make_pair();
  // Disconnected before it is wrapped, so the notice meets a pipe object that exists but cannot
  // deliver.
  unconnected->disconnect();
  auto not_connected = std::make_shared<AsyncNamedPipe>(std::move(unconnected));
  switch_to(true, not_connected);
  // The flag records that this secure period was dealt with, not that the byte got through.
  EXPECT_TRUE(_notice.notified());
  EXPECT_EQ(_log.count("2|Sent secure desktop notification"), 0u);

  // The host is there at the next switch while the secure desktop is still up: still no byte.
  const auto& reconnected = _pipe;
  switch_to(true, reconnected);
  EXPECT_TRUE(host_received().empty());

  // A new period notifies again.
  switch_to(false, reconnected);
  switch_to(true, reconnected);
  EXPECT_EQ(host_received(), std::vector<std::uint8_t>{0x01});
}

TEST_F(capture_helper_secure_desktop, a_pipe_that_is_gone_sends_nothing_and_keeps_the_flag) {
  // An empty weak_ptr locks to null, as one does whose pipe has been destroyed.
  std::weak_ptr<AsyncNamedPipe> gone;
  switch_to(true, gone);
  EXPECT_TRUE(_notice.notified());
  EXPECT_TRUE(host_received().empty());
}

TEST_F(capture_helper_secure_desktop, normal_desktop_with_nothing_notified_changes_nothing) {
  switch_to(false, _pipe);
  EXPECT_FALSE(_notice.notified());
  // The return line needs an earlier notice; a normal desktop alone does not log it.
  EXPECT_EQ(_log.count("2|Returned to normal desktop"), 0u);
  EXPECT_TRUE(host_received().empty());
}

}  // namespace
}  // namespace capture_helper
