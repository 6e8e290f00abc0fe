#include "ipc/self_healing_pipe.h"

namespace platf::dxgi {

SelfHealingPipe::SelfHealingPipe(PipeSource factory) : factory_(std::move(factory)) {}

SelfHealingPipe::~SelfHealingPipe() {
  // The pipe goes before the factory, so whatever the factory captured is still alive while the
  // pipe closes.
  pipe_.reset();
  factory_ = nullptr;
}

void SelfHealingPipe::reconnect() {
  // The old pipe goes first: a server pipe of one instance must be gone before its name is free.
  // It is destroyed outside the lock, and the new one made outside it too (opening a client pipe
  // may wait seconds), so a disconnect on another thread never waits for either.
  std::unique_ptr<INamedPipe> old;
  {
    std::lock_guard lock(mutex_);
    old = std::move(pipe_);
  }
  old.reset();
  if (!factory_ || disconnected()) {
    return;
  }
  std::unique_ptr<INamedPipe> fresh;
  try {
    fresh = factory_();
  } catch (...) {
    fresh.reset();
  }
  std::unique_lock lock(mutex_);
  if (!disconnected_) {
    pipe_ = std::move(fresh);
    return;
  }
  // A disconnect came while the pipe was being made, and found none in place to reach.
  lock.unlock();
  if (fresh) {
    fresh->disconnect();
  }
}

bool SelfHealingPipe::disconnected() const {
  std::lock_guard lock(mutex_);
  return disconnected_;
}

bool SelfHealingPipe::ensure_connected() {
  if (pipe_ && pipe_->is_connected()) {
    return true;
  }
  reconnect();
  return pipe_ && pipe_->is_connected();
}

bool SelfHealingPipe::send(std::span<const std::uint8_t> bytes, int timeout_ms) {
  if (disconnected() || !ensure_connected()) {
    return false;
  }
  if (pipe_->send(bytes, timeout_ms)) {
    return true;
  }
  reconnect();
  return pipe_ && pipe_->send(bytes, timeout_ms);
}

PipeResult SelfHealingPipe::receive_with(ReceiveCall call, std::span<std::uint8_t> buffer, std::size_t& bytes_read,
                                         int timeout_ms) {
  bytes_read = 0;
  if (disconnected() || !ensure_connected()) {
    return PipeResult::Disconnected;
  }
  const PipeResult first = (pipe_.get()->*call)(buffer, bytes_read, timeout_ms);
  if (first == PipeResult::Success || first == PipeResult::Timeout) {
    return first;
  }
  reconnect();
  if (!pipe_) {
    return disconnected() ? PipeResult::Disconnected : first;
  }
  bytes_read = 0;
  return (pipe_.get()->*call)(buffer, bytes_read, timeout_ms);
}

PipeResult SelfHealingPipe::receive(std::span<std::uint8_t> buffer, std::size_t& bytes_read, int timeout_ms) {
  return receive_with(&INamedPipe::receive, buffer, bytes_read, timeout_ms);
}

PipeResult SelfHealingPipe::receive_latest(std::span<std::uint8_t> buffer, std::size_t& bytes_read, int timeout_ms) {
  return receive_with(&INamedPipe::receive_latest, buffer, bytes_read, timeout_ms);
}

void SelfHealingPipe::wait_for_client_connection(int timeout_ms) {
  if (disconnected() || !ensure_connected()) {
    return;
  }
  pipe_->wait_for_client_connection(timeout_ms);
}

void SelfHealingPipe::disconnect() {
  std::lock_guard lock(mutex_);
  disconnected_ = true;
  if (pipe_) {
    pipe_->disconnect();
  }
}

bool SelfHealingPipe::is_connected() const {
  std::lock_guard lock(mutex_);
  return pipe_ && pipe_->is_connected();
}

}  // namespace platf::dxgi
