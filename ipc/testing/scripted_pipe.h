#pragma once

// A pipe that answers each receive from a script of results, on a simulated clock: a receive that
// finds the script empty times out and moves the clock on by its time-out, as a real one would.

#include "ipc/named_pipe.h"
#include "ipc/testing/fake_pipe_clock.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

namespace platf::dxgi::testing {

struct ScriptedRead {
  PipeResult result = PipeResult::Success;
  std::vector<std::uint8_t> bytes;
  // Simulated time the read takes before it completes.
  int takes_ms = 0;
};

// What a test inspects after the pipe has been handed over (and possibly destroyed).
// Every time-out the pipe was given is kept, so a test holds the ones the callers must pass.
struct ScriptedPipeLog {
  std::vector<std::vector<std::uint8_t>> sent;
  std::vector<int> send_timeouts;
  std::vector<int> receive_timeouts;
  // How many bytes each receive asked for.
  std::vector<std::size_t> receive_sizes;
  std::vector<int> connection_wait_timeouts;
  int disconnects = 0;
  int connection_waits = 0;
  bool destroyed = false;
};

class ScriptedPipe final : public INamedPipe {
 public:
  ScriptedPipe(FakePipeClock& clock, std::shared_ptr<ScriptedPipeLog> log, bool connected = true)
      : clock_(clock), log_(std::move(log)), connected_(connected) {}
  ~ScriptedPipe() override { log_->destroyed = true; }

  ScriptedPipe& then(PipeResult result, std::vector<std::uint8_t> bytes = {}, int takes_ms = 0) {
    script_.push_back({result, std::move(bytes), takes_ms});
    return *this;
  }
  ScriptedPipe& then_bytes(std::vector<std::uint8_t> bytes) { return then(PipeResult::Success, std::move(bytes)); }
  void fail_sends() { send_ok_ = false; }
  void connect_on_wait() { connect_on_wait_ = true; }
  // Counts disconnects but goes on answering from the script, like a pipe whose disconnect
  // does not reach bytes already in hand.
  void keep_reading_after_disconnect() { keep_reading_ = true; }

  bool send(std::span<const std::uint8_t> bytes, int timeout_ms) override {
    log_->sent.emplace_back(bytes.begin(), bytes.end());
    log_->send_timeouts.push_back(timeout_ms);
    return send_ok_ && connected_;
  }

  PipeResult receive(std::span<std::uint8_t> buffer, std::size_t& bytes_read, int timeout_ms) override {
    bytes_read = 0;
    log_->receive_timeouts.push_back(timeout_ms);
    log_->receive_sizes.push_back(buffer.size());
    if (!connected_) {
      return PipeResult::Disconnected;
    }
    if (script_.empty()) {
      clock_.advance(std::chrono::milliseconds(std::max(timeout_ms, 0)));
      return PipeResult::Timeout;
    }
    ScriptedRead& next = script_.front();
    clock_.advance(std::chrono::milliseconds(next.takes_ms));
    const PipeResult result = next.result;
    if (result == PipeResult::Timeout) {
      clock_.advance(std::chrono::milliseconds(std::max(timeout_ms, 0)));
    }
    // A read larger than the buffer leaves the rest for the next read, as a byte pipe does.
    const std::size_t count = std::min(buffer.size(), next.bytes.size());
    if (count > 0) {
      std::memcpy(buffer.data(), next.bytes.data(), count);
    }
    bytes_read = count;
    next.bytes.erase(next.bytes.begin(), next.bytes.begin() + static_cast<std::ptrdiff_t>(count));
    if (next.bytes.empty()) {
      script_.pop_front();
    } else {
      next.takes_ms = 0;
    }
    if (result == PipeResult::BrokenPipe) {
      connected_ = false;
    }
    return result;
  }

  PipeResult receive_latest(std::span<std::uint8_t> buffer, std::size_t& bytes_read, int timeout_ms) override {
    return receive(buffer, bytes_read, timeout_ms);
  }

  void wait_for_client_connection(int timeout_ms) override {
    ++log_->connection_waits;
    log_->connection_wait_timeouts.push_back(timeout_ms);
    if (connect_on_wait_) {
      connected_ = true;
    }
  }
  void disconnect() override {
    ++log_->disconnects;
    if (!keep_reading_) {
      connected_ = false;
    }
  }
  [[nodiscard]] bool is_connected() const override { return connected_; }

  [[nodiscard]] std::size_t unread_steps() const { return script_.size(); }

 private:
  FakePipeClock& clock_;
  std::shared_ptr<ScriptedPipeLog> log_;
  std::deque<ScriptedRead> script_;
  std::atomic<bool> connected_;
  bool send_ok_ = true;
  bool connect_on_wait_ = false;
  bool keep_reading_ = false;
};

}  // namespace platf::dxgi::testing
