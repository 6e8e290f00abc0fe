/*
 * Puts a buffer of already read bytes in front of another pipe. Both receives serve that buffer
 * first and go to the inner pipe once read_pos_ reaches its end; the other calls pass straight
 * through. read_pos_ only grows and never exceeds the buffer size, which keeps remaining() from
 * wrapping below zero.
 */
#include "ipc/prefetched_pipe.h"

#include <algorithm>
#include <cstring>

namespace platf::dxgi {

PrefetchedPipe::PrefetchedPipe(std::unique_ptr<INamedPipe> inner, std::vector<std::uint8_t> prefetched)
    : inner_(std::move(inner)), prefetched_(std::move(prefetched)) {}

PrefetchedPipe::~PrefetchedPipe() {
  prefetched_.clear();
  inner_.reset();
}

bool PrefetchedPipe::send(std::span<const std::uint8_t> bytes, int timeout_ms) {
  return inner_ && inner_->send(bytes, timeout_ms);
}

PipeResult PrefetchedPipe::receive(std::span<std::uint8_t> buffer, std::size_t& bytes_read, int timeout_ms) {
  bytes_read = 0;
  if (!inner_) {
    return PipeResult::Disconnected;
  }
  if (remaining() == 0) {
    return inner_->receive(buffer, bytes_read, timeout_ms);
  }
  // With 10 bytes prefetched and a 4-byte buffer, successive calls return 4, 4 and 2 bytes without
  // waiting; the next one reads the inner pipe.
  const std::size_t count = std::min(buffer.size(), remaining());
  // Keeps memcpy away from the possibly null pointer of an empty buffer.
  if (count > 0) {
    std::memcpy(buffer.data(), prefetched_.data() + read_pos_, count);
  }
  read_pos_ += count;
  bytes_read = count;
  return PipeResult::Success;
}

PipeResult PrefetchedPipe::receive_latest(std::span<std::uint8_t> buffer, std::size_t& bytes_read, int timeout_ms) {
  bytes_read = 0;
  if (!inner_) {
    return PipeResult::Disconnected;
  }
  if (remaining() == 0) {
    return inner_->receive_latest(buffer, bytes_read, timeout_ms);
  }
  const std::size_t count = std::min(buffer.size(), remaining());
  if (count > 0) {
    // Copies from the end: of 10 bytes, a 4-byte buffer gets those at offsets 6 to 9, and the
    // older ones are skipped for good.
    std::memcpy(buffer.data(), prefetched_.data() + prefetched_.size() - count, count);
  }
  read_pos_ = prefetched_.size();
  bytes_read = count;
  return PipeResult::Success;
}

void PrefetchedPipe::wait_for_client_connection(int timeout_ms) {
  if (inner_) {
    inner_->wait_for_client_connection(timeout_ms);
  }
}

void PrefetchedPipe::disconnect() {
  if (inner_) {
    inner_->disconnect();
  }
}

bool PrefetchedPipe::is_connected() const { return inner_ && inner_->is_connected(); }

}  // namespace platf::dxgi
