/*
 * Turns callbacks that may run on another thread into something a test can block on. The returned
 * callbacks record under one mutex and signal one condition variable, and the wait functions sleep
 * on it until their condition holds or the limit passes.
 */
#pragma once

// Collects what an AsyncNamedPipe hands to its callbacks, for tests that wait on them.

#include "ipc/async_named_pipe.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

namespace platf::dxgi::testing {

class MessageInbox {
 public:
  using Bytes = std::vector<std::uint8_t>;

  // The callback captures this, so the inbox must outlive the pipe that holds it.
  AsyncNamedPipe::MessageCallback on_message() {
    return [this](std::span<const std::uint8_t> bytes) {
      std::lock_guard lock(mutex_);
      messages_.emplace_back(bytes.begin(), bytes.end());
      changed_.notify_all();
    };
  }
  AsyncNamedPipe::BrokenPipeCallback on_broken() {
    return [this] {
      std::lock_guard lock(mutex_);
      ++broken_;
      changed_.notify_all();
    };
  }
  bool wait_for_messages(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    // Messages that arrived before the call count too, since the predicate is tested before
    // sleeping.
    return changed_.wait_for(lock, limit, [&] { return messages_.size() >= count; });
  }
  bool wait_for_broken(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return broken_ > 0; });
  }
  std::vector<Bytes> messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  int broken() {
    std::lock_guard lock(mutex_);
    return broken_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Bytes> messages_;
  int broken_ = 0;
};

}  // namespace platf::dxgi::testing
