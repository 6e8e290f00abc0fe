#pragma once

// Pipes that live in memory: two connected ends with a byte stream each way, real blocking
// receives with time-outs, and a factory that pairs clients with waiting servers by name. They
// behave like the overlapped pipe where the decorators care: a peer's disconnect is a broken pipe,
// an own disconnect wakes a blocked receive with Disconnected.

#include "ipc/named_pipe.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platf::dxgi::testing {

struct InMemoryLink {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::uint8_t> inbox[2];
  bool closed[2] = {false, false};
  bool broken_seen[2] = {false, false};
  bool connected = false;
  int receives[2] = {0, 0};
  // Receives and connection waits that ran to their time-out rather than ending on a change: a test
  // tells by them whether its disconnect woke the wait it meant to cut short.
  int receives_timed_out[2] = {0, 0};
  int connection_waits = 0;
  int connection_waits_timed_out = 0;
};

class InMemoryPipe final : public INamedPipe {
 public:
  static constexpr int kServer = 0;
  static constexpr int kClient = 1;

  InMemoryPipe(std::shared_ptr<InMemoryLink> link, int side) : link_(std::move(link)), side_(side) {}
  // The qualified name makes the call non-virtual, as suits a destructor. Destroying one end is
  // therefore how the other end comes to see a broken pipe.
  ~InMemoryPipe() override { InMemoryPipe::disconnect(); }

  // Two ends already connected to each other: {server, client}.
  static std::pair<std::unique_ptr<InMemoryPipe>, std::unique_ptr<InMemoryPipe>> make_pair() {
    auto link = std::make_shared<InMemoryLink>();
    link->connected = true;
    return {std::make_unique<InMemoryPipe>(link, kServer), std::make_unique<InMemoryPipe>(link, kClient)};
  }

  // The timeout is ignored because the inbox has no size limit, so a send never has to wait.
  bool send(std::span<const std::uint8_t> bytes, int) override {
    std::lock_guard lock(link_->mutex);
    if (!link_->connected || link_->closed[side_] || link_->closed[peer()]) {
      return false;
    }
    link_->inbox[peer()].insert(link_->inbox[peer()].end(), bytes.begin(), bytes.end());
    link_->changed.notify_all();
    return true;
  }

  PipeResult receive(std::span<std::uint8_t> buffer, std::size_t& bytes_read, int timeout_ms) override {
    bytes_read = 0;
    std::unique_lock lock(link_->mutex);
    ++link_->receives[side_];
    if (!link_->connected || link_->closed[side_] || link_->broken_seen[side_]) {
      return PipeResult::Disconnected;
    }
    auto& inbox = link_->inbox[side_];
    if (!link_->changed.wait_for(lock, std::chrono::milliseconds(std::max(timeout_ms, 0)),
                                 [&] { return !inbox.empty() || link_->closed[side_] || link_->closed[peer()]; })) {
      ++link_->receives_timed_out[side_];
    }
    if (link_->closed[side_]) {
      return PipeResult::Disconnected;
    }
    if (!inbox.empty()) {
      const std::size_t count = std::min(buffer.size(), inbox.size());
      std::copy_n(inbox.begin(), count, buffer.begin());
      inbox.erase(inbox.begin(), inbox.begin() + static_cast<std::ptrdiff_t>(count));
      bytes_read = count;
      return PipeResult::Success;
    }
    if (link_->closed[peer()]) {
      link_->broken_seen[side_] = true;
      return PipeResult::BrokenPipe;
    }
    return PipeResult::Timeout;
  }

  PipeResult receive_latest(std::span<std::uint8_t> buffer, std::size_t& bytes_read, int timeout_ms) override {
    PipeResult result = receive(buffer, bytes_read, timeout_ms);
    std::size_t last = bytes_read;
    // Each read overwrites the start of the buffer. With 10 bytes waiting and a 4-byte buffer the
    // reads give 4, 4 and 2, then a timeout, so the result is the last 2 bytes.
    while (result == PipeResult::Success) {
      result = receive(buffer, bytes_read, 0);
      if (result == PipeResult::Success) {
        last = bytes_read;
      }
    }
    if (result == PipeResult::Timeout && last > 0) {
      // The final timed-out read set bytes_read to 0 but left the buffer alone, so the saved count
      // still fits its contents.
      bytes_read = last;
      return PipeResult::Success;
    }
    return result;
  }

  void wait_for_client_connection(int timeout_ms) override {
    if (side_ != kServer) {
      return;
    }
    std::unique_lock lock(link_->mutex);
    ++link_->connection_waits;
    const int wait_ms = timeout_ms <= 0 ? 5000 : timeout_ms;
    if (!link_->changed.wait_for(lock, std::chrono::milliseconds(wait_ms),
                                 [&] { return link_->connected || link_->closed[side_]; })) {
      ++link_->connection_waits_timed_out;
    }
  }

  void disconnect() override {
    std::lock_guard lock(link_->mutex);
    link_->closed[side_] = true;
    link_->changed.notify_all();
  }

  [[nodiscard]] bool is_connected() const override {
    std::lock_guard lock(link_->mutex);
    // The peer's disconnect does not show here until a receive has returned BrokenPipe, so bytes
    // still waiting can be read first.
    return link_->connected && !link_->closed[side_] && !link_->broken_seen[side_];
  }

  [[nodiscard]] int receive_calls() const {
    std::lock_guard lock(link_->mutex);
    return link_->receives[side_];
  }
  [[nodiscard]] int receives_timed_out() const {
    std::lock_guard lock(link_->mutex);
    return link_->receives_timed_out[side_];
  }
  [[nodiscard]] int connection_waits() const {
    std::lock_guard lock(link_->mutex);
    return link_->connection_waits;
  }
  [[nodiscard]] int connection_waits_timed_out() const {
    std::lock_guard lock(link_->mutex);
    return link_->connection_waits_timed_out;
  }

 private:
  [[nodiscard]] int peer() const { return 1 - side_; }

  std::shared_ptr<InMemoryLink> link_;
  int side_;
};

// Pairs each create_client with the newest waiting server of that name. Copies share the names.
class InMemoryPipeFactory final : public IAsyncPipeFactory {
 public:
  struct Registry {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<InMemoryLink>> waiting;
    std::vector<std::string> servers_created;
    std::vector<std::string> clients_requested;
  };

  InMemoryPipeFactory() : registry_(std::make_shared<Registry>()) {}
  explicit InMemoryPipeFactory(std::shared_ptr<Registry> registry) : registry_(std::move(registry)) {}

  std::unique_ptr<INamedPipe> create_client(const std::string& pipe_name) override {
    std::shared_ptr<InMemoryLink> link;
    {
      std::lock_guard lock(registry_->mutex);
      // Recorded before the lookup, so requests that find no server are listed too.
      registry_->clients_requested.push_back(pipe_name);
      auto found = registry_->waiting.find(pipe_name);
      if (found == registry_->waiting.end()) {
        return nullptr;
      }
      link = found->second;
      // A server takes one client; a second request for the name needs a new create_server.
      registry_->waiting.erase(found);
    }
    {
      // The registry lock is already released, so the two mutexes are not held together.
      std::lock_guard lock(link->mutex);
      // The server may have gone while its link was still waiting under the name; the client then
      // gets null, and the stale entry is already removed.
      if (link->closed[InMemoryPipe::kServer]) {
        return nullptr;
      }
      link->connected = true;
      link->changed.notify_all();
    }
    return std::make_unique<InMemoryPipe>(link, InMemoryPipe::kClient);
  }

  std::unique_ptr<INamedPipe> create_server(const std::string& pipe_name) override {
    auto link = std::make_shared<InMemoryLink>();
    std::lock_guard lock(registry_->mutex);
    registry_->servers_created.push_back(pipe_name);
    // Replaces an older waiting link of the same name; that server keeps its link, but clients can
    // no longer find it.
    registry_->waiting[pipe_name] = link;
    return std::make_unique<InMemoryPipe>(link, InMemoryPipe::kServer);
  }

  [[nodiscard]] std::shared_ptr<Registry> registry() const { return registry_; }

 private:
  std::shared_ptr<Registry> registry_;
};

}  // namespace platf::dxgi::testing
