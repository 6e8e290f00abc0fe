#include "ipc/anonymous_server_pipe.h"

#include "ipc/frame_reader.h"
#include "ipc/handshake_message.h"
#include "ipc/prefetched_pipe.h"
#include "logging/logging.h"

#include <array>
#include <chrono>

namespace platf::dxgi {

namespace {

constexpr int kMessageSendTimeoutMs = 5000;
// Checked only before each full read, so a read begun at 1199 ms can still run its 1000 ms and
// stretch the wait to about 2.2 seconds.
constexpr auto kAckDeadline = std::chrono::milliseconds(1200);
constexpr int kAckReadTimeoutMs = 1000;
constexpr int kAckExtraReadTimeoutMs = 10;
constexpr std::size_t kAckReadSize = 64;
// Bounds what is collected from a client whose bytes are neither a frame nor an acknowledgement.
constexpr std::size_t kMaxHeldBytes = 65536;

// A time-out is not counted as a failure, so the acknowledgement wait goes on after one.
bool is_pipe_failure(PipeResult result) {
  return result == PipeResult::Disconnected || result == PipeResult::BrokenPipe || result == PipeResult::Error;
}

}  // namespace

AnonymousServerPipe::AnonymousServerPipe(std::unique_ptr<INamedPipe> control,
                                         std::unique_ptr<IAsyncPipeFactory> pipe_factory, GuidSource make_guid,
                                         IPipeClock& clock)
    : control_(std::move(control)),
      pipe_factory_(std::move(pipe_factory)),
      make_guid_(std::move(make_guid)),
      clock_(clock) {}

// The data pipe goes before the control pipe. Spelling this out keeps the order even if the fields
// are rearranged.
AnonymousServerPipe::~AnonymousServerPipe() {
  pipe_factory_.reset();
  data_.reset();
  control_.reset();
}

// `timeout_ms` covers only the transfer itself; the call that triggers the handshake also spends
// the handshake's own waits.
bool AnonymousServerPipe::send(std::span<const std::uint8_t> bytes, int timeout_ms) {
  ensure_handshake();
  INamedPipe* pipe = target();
  return pipe && pipe->send(bytes, timeout_ms);
}

PipeResult AnonymousServerPipe::receive(std::span<std::uint8_t> buffer, std::size_t& bytes_read, int timeout_ms) {
  ensure_handshake();
  bytes_read = 0;
  INamedPipe* pipe = target();
  return pipe ? pipe->receive(buffer, bytes_read, timeout_ms) : PipeResult::Disconnected;
}

PipeResult AnonymousServerPipe::receive_latest(std::span<std::uint8_t> buffer, std::size_t& bytes_read,
                                               int timeout_ms) {
  ensure_handshake();
  bytes_read = 0;
  INamedPipe* pipe = target();
  return pipe ? pipe->receive_latest(buffer, bytes_read, timeout_ms) : PipeResult::Disconnected;
}

void AnonymousServerPipe::wait_for_client_connection(int timeout_ms) {
  INamedPipe* data = nullptr;
  INamedPipe* control = nullptr;
  {
    std::lock_guard lock(mutex_);
    data = data_.get();
    control = control_.get();
  }
  if (data) {
    data->wait_for_client_connection(timeout_ms);
    return;
  }
  if (control) {
    control->wait_for_client_connection(timeout_ms);
    ensure_handshake();
  }
}

void AnonymousServerPipe::disconnect() {
  // Held across the inner disconnects, which cancel and close and never wait for this object: the
  // handshake can neither drop the pending data pipe under this call nor adopt it unnoticed after.
  std::lock_guard lock(mutex_);
  disconnected_ = true;
  if (data_) {
    data_->disconnect();
  }
  if (pending_data_) {
    pending_data_->disconnect();
  }
  if (control_) {
    control_->disconnect();
  }
}

bool AnonymousServerPipe::is_connected() const {
  std::lock_guard lock(mutex_);
  const INamedPipe* pipe = data_ ? data_.get() : control_.get();
  return pipe && pipe->is_connected();
}

bool AnonymousServerPipe::on_data_pipe() const {
  std::lock_guard lock(mutex_);
  return data_ != nullptr;
}

INamedPipe* AnonymousServerPipe::target() const {
  std::lock_guard lock(mutex_);
  return data_ ? data_.get() : control_.get();
}

bool AnonymousServerPipe::disconnected() const {
  std::lock_guard lock(mutex_);
  return disconnected_;
}

void AnonymousServerPipe::stay_on_control(std::vector<std::uint8_t> held) {
  std::lock_guard lock(mutex_);
  // After a disconnect the held bytes have no reader left: a receive reports the pipe gone, as it
  // does on any disconnected pipe, rather than bytes of a connection that was ended.
  if (!held.empty() && !disconnected_) {
    control_ = std::make_unique<PrefetchedPipe>(std::move(control_), std::move(held));
  }
}

AnonymousServerPipe::PendingDataWatch::PendingDataWatch(AnonymousServerPipe& owner, INamedPipe& pending)
    : owner_(owner) {
  std::lock_guard lock(owner_.mutex_);
  if (!owner_.disconnected_) {
    owner_.pending_data_ = &pending;
    watching_ = true;
  }
}

AnonymousServerPipe::PendingDataWatch::~PendingDataWatch() {
  std::lock_guard lock(owner_.mutex_);
  owner_.pending_data_ = nullptr;
}

// Checked and done under one lock: a disconnect that came first left the pending pipe unconnected,
// and one that comes after finds the pipe in `data_`.
bool AnonymousServerPipe::adopt_data_pipe(std::unique_ptr<INamedPipe>& data) {
  std::lock_guard lock(mutex_);
  pending_data_ = nullptr;
  if (!data->is_connected()) {
    return false;
  }
  control_->disconnect();
  data_ = std::move(data);
  return true;
}

// `held` gets every byte read, whatever the outcome, because on a fallback they are the client's
// data and the caller must pass them on.
AnonymousServerPipe::AckOutcome AnonymousServerPipe::wait_for_ack(std::vector<std::uint8_t>& held) {
  std::array<std::uint8_t, kAckReadSize> chunk{};
  const auto deadline = clock_.now() + kAckDeadline;
  while (clock_.now() < deadline) {
    std::size_t got = 0;
    const PipeResult result = control_->receive(chunk, got, kAckReadTimeoutMs);
    if (is_pipe_failure(result)) {
      return AckOutcome::FallBack;
    }
    if (result != PipeResult::Success || got == 0) {
      continue;
    }
    held.insert(held.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got));

    if (held.size() >= kFrameHeaderSize) {
      // The frame test comes first: a client that starts with a frame of length 2 (02 00 00 00)
      // is sending data, not an acknowledgement.
      if (is_valid_frame_length(read_le32(held))) {
        return AckOutcome::FallBack;
      }
      if (held.front() == kHandshakeAck) {
        return AckOutcome::Acknowledged;
      }
      if (held.size() > kMaxHeldBytes) {
        return AckOutcome::FallBack;
      }
      continue;
    }
    // Too few bytes for a frame header and no acknowledgement in front: this may be the start of a
    // length, so more is awaited.
    if (held.front() != kHandshakeAck) {
      continue;
    }
    // A lone 02 may still be the start of a frame; a short extra read tells them apart without
    // making a real acknowledgement wait for the full read time-out.
    std::size_t extra = 0;
    // `chunk` can be reused, as its first bytes are already copied to `held`.
    const PipeResult more = control_->receive(chunk, extra, kAckExtraReadTimeoutMs);
    if (is_pipe_failure(more)) {
      return AckOutcome::FallBack;
    }
    if (more != PipeResult::Success || extra == 0) {
      return AckOutcome::Acknowledged;
    }
    held.insert(held.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(extra));
  }
  return AckOutcome::FallBack;
}

void AnonymousServerPipe::ensure_handshake() {
  if (handshake_done_ || !control_ || !control_->is_connected()) {
    return;
  }
  handshake_done_ = true;

  const std::string name = make_guid_ ? make_guid_() : std::string();
  if (name.empty()) {
    return;
  }
  const HandshakeMessage message = encode_handshake_message(name);
  if (!control_->is_connected() || !control_->send(message, kMessageSendTimeoutMs)) {
    BOOST_LOG(logging::debug_logger) << "Anonymous handshake: unable to send handshake message; using control pipe.";
    return;
  }

  std::vector<std::uint8_t> held;
  if (wait_for_ack(held) == AckOutcome::FallBack) {
    BOOST_LOG(logging::debug_logger) << "Anonymous handshake: ACK not received; using control pipe.";
    stay_on_control(std::move(held));
    return;
  }
  std::vector<std::uint8_t> surplus(held.begin() + 1, held.end());

  auto data = pipe_factory_ ? pipe_factory_->create_server(name) : nullptr;
  if (!data) {
    BOOST_LOG(logging::warning_logger) << "Anonymous handshake: failed to create data pipe; using control pipe.";
    stay_on_control(std::move(surplus));
    return;
  }
  {
    // Ends before `data` can go: declared after it.
    const PendingDataWatch watch(*this, *data);
    if (!watch.watching()) {
      BOOST_LOG(logging::debug_logger) << "Anonymous handshake: disconnected before the data pipe was in use.";
      return;
    }
    // A time-out of 0 makes the pipe wait its default of 5000 ms for the client.
    data->wait_for_client_connection(0);
    if (adopt_data_pipe(data)) {
      if (!surplus.empty()) {
        BOOST_LOG(logging::warning_logger)
            << "Discarding " << surplus.size() << " byte(s) received alongside handshake ACK.";
      }
      return;
    }
  }
  data.reset();
  if (disconnected()) {
    BOOST_LOG(logging::debug_logger) << "Anonymous handshake: disconnected before the data pipe was in use.";
    return;
  }
  BOOST_LOG(logging::warning_logger) << "Anonymous handshake: client did not connect to data pipe; using control pipe.";
  stay_on_control(std::move(surplus));
}

}  // namespace platf::dxgi
