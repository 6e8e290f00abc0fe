#pragma once

// A frame queue pipe that notes, at every send, what a probe of the test finds at that moment: for
// one, whether the host could take key 0 of the shared texture when it was told of a frame.

#include "ipc/named_pipe.h"

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace capture_helper::testing {

class ProbingPipe final : public platf::dxgi::INamedPipe {
 public:
  explicit ProbingPipe(std::unique_ptr<platf::dxgi::INamedPipe> inner) : _inner(std::move(inner)) {}

  bool send(std::span<const std::uint8_t> bytes, int timeout_ms) override {
    if (probe) {
      const bool found = probe();
      std::lock_guard lock(_mutex);
      _probes.push_back(found);
    }
    return _inner->send(bytes, timeout_ms);
  }
  platf::dxgi::PipeResult receive(std::span<std::uint8_t> buffer, std::size_t& read, int timeout_ms) override {
    return _inner->receive(buffer, read, timeout_ms);
  }
  platf::dxgi::PipeResult receive_latest(std::span<std::uint8_t> buffer, std::size_t& read, int timeout_ms) override {
    return _inner->receive_latest(buffer, read, timeout_ms);
  }
  void wait_for_client_connection(int timeout_ms) override { _inner->wait_for_client_connection(timeout_ms); }
  void disconnect() override { _inner->disconnect(); }
  [[nodiscard]] bool is_connected() const override { return _inner->is_connected(); }

  // What the probe found at each send so far.
  [[nodiscard]] std::vector<bool> probes() const {
    std::lock_guard lock(_mutex);
    return _probes;
  }

  // Runs on the sending thread just before the bytes go; set before anything sends.
  std::function<bool()> probe;

 private:
  std::unique_ptr<platf::dxgi::INamedPipe> _inner;
  mutable std::mutex _mutex;
  std::vector<bool> _probes;
};

}  // namespace capture_helper::testing
