/*
 * Settles which pipe the client goes on to use once its control pipe is open. It reads the control
 * pipe until a full handshake message, a framed payload, a run of empty reads, an error or the
 * deadline decides the matter. When the message names a data pipe, the client acknowledges on the
 * control pipe, opens the data pipe and lets the control pipe go once the new one is connected.
 * When there is no name, the control pipe is wrapped together with the bytes read so far, so they
 * are not lost to later reads.
 */
#include "ipc/client_handshake.h"

#include "ipc/frame_reader.h"
#include "ipc/handshake_message.h"
#include "ipc/prefetched_pipe.h"
#include "logging/logging.h"

#include <array>
#include <chrono>
#include <string>
#include <vector>

namespace platf::dxgi {

namespace {

// Bounds the whole wait, while the read timeout bounds a single receive. The deadline is tested
// only between reads, so a read begun at 1,900 ms can end near 2,100 ms.
constexpr auto kMessageDeadline = std::chrono::milliseconds(2000);
constexpr int kMessageReadTimeoutMs = 200;
constexpr std::size_t kMessageReadSize = 256;
constexpr int kMaxEmptyReads = 5;
constexpr int kAckSendTimeoutMs = 5000;
constexpr auto kDataPipeRetryWindow = std::chrono::seconds(5);
constexpr auto kDataPipeRetryPause = std::chrono::milliseconds(100);

enum class MessageOutcome { Message, FallBack, PipeError };

struct ReceivedMessage {
  // Starts as FallBack, so a return that sets no outcome keeps the control pipe in use.
  MessageOutcome outcome = MessageOutcome::FallBack;
  std::string pipe_name;
  std::vector<std::uint8_t> held;
};

ReceivedMessage receive_handshake_message(INamedPipe& control, IPipeClock& clock) {
  ReceivedMessage received;
  std::vector<std::uint8_t>& held = received.held;
  std::array<std::uint8_t, kMessageReadSize> chunk{};
  int empty_reads = 0;
  const auto deadline = clock.now() + kMessageDeadline;
  while (clock.now() < deadline) {
    std::size_t got = 0;
    const PipeResult result = control.receive(chunk, got, kMessageReadTimeoutMs);
    // A timeout neither counts as an empty read nor resets that count. With a silent server, about
    // ten reads of 200 ms pass before the deadline ends the loop.
    if (result == PipeResult::Timeout) {
      continue;
    }
    if (result != PipeResult::Success) {
      BOOST_LOG(logging::error_logger) << "Pipe error during handshake message receive";
      received.outcome = MessageOutcome::PipeError;
      return received;
    }
    if (got == 0) {
      // Only a read with data resets the count, so the fifth empty success since then ends the
      // wait early. Bytes gathered before it stay in held.
      if (++empty_reads == kMaxEmptyReads) {
        BOOST_LOG(logging::info_logger) << "Handshake message missing; assuming inline control pipe.";
        return received;
      }
      continue;
    }
    empty_reads = 0;
    // Pieces add up across reads, because a header or a message may arrive split.
    held.insert(held.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got));

    // The frame test comes first: a real handshake message never starts with a valid length,
    // while a frame of 80 bytes or more would otherwise be swallowed as a message.
    if (held.size() >= kFrameHeaderSize && is_valid_frame_length(read_le32(held))) {
      // The header stays in held with the rest: bytes 10 00 00 00 give length 16, and whoever
      // reads the frame later needs those four bytes to find its end.
      BOOST_LOG(logging::info_logger) << "Handshake message absent; detected framed payload len=" << read_le32(held)
                                      << ".";
      return received;
    }
    if (held.size() >= kHandshakeMessageSize) {
      auto name = decode_handshake_pipe_name({held.data(), kHandshakeMessageSize});
      if (!name) {
        BOOST_LOG(logging::info_logger) << "Handshake message carries no data-pipe name; using inline control pipe.";
        return received;
      }
      held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(kHandshakeMessageSize));
      received.outcome = MessageOutcome::Message;
      received.pipe_name = std::move(*name);
      return received;
    }
  }
  if (held.empty()) {
    BOOST_LOG(logging::info_logger) << "Did not receive handshake message in time; using inline control pipe.";
  } else {
    BOOST_LOG(logging::info_logger) << "Handshake message timed out with " << held.size()
                                    << " buffered byte(s); using inline control pipe.";
  }
  return received;
}

// The window is tested after a failed attempt, so there is at least one try. If attempts fail at
// once they fall at 0, 100 and so on to 5,000 ms, 51 in all; slow attempts make fewer and can
// overrun the window.
std::unique_ptr<INamedPipe> connect_to_data_pipe(const std::string& name, IAsyncPipeFactory& pipe_factory,
                                                 IPipeClock& clock) {
  const auto start = clock.now();
  for (;;) {
    if (auto pipe = pipe_factory.create_client(name)) {
      return pipe;
    }
    if (clock.now() - start >= kDataPipeRetryWindow) {
      break;
    }
    clock.sleep_for(kDataPipeRetryPause);
  }
  BOOST_LOG(logging::error_logger) << "Failed to connect to data pipe after retries";
  return nullptr;
}

}  // namespace

std::unique_ptr<INamedPipe> perform_client_handshake(std::unique_ptr<INamedPipe> control,
                                                     IAsyncPipeFactory& pipe_factory, IPipeClock& clock) {
  if (!control) {
    return nullptr;
  }
  ReceivedMessage received = receive_handshake_message(*control, clock);
  if (received.outcome == MessageOutcome::PipeError) {
    control->disconnect();
    return nullptr;
  }
  if (received.outcome == MessageOutcome::FallBack) {
    BOOST_LOG(logging::debug_logger) << "Anonymous handshake: falling back to control pipe";
    return std::make_unique<PrefetchedPipe>(std::move(control), std::move(received.held));
  }

  const std::array<std::uint8_t, 1> ack{kHandshakeAck};
  // The ACK goes out before the data pipe is tried, and a failed send ends the handshake without
  // falling back.
  if (!control->send(ack, kAckSendTimeoutMs)) {
    BOOST_LOG(logging::error_logger) << "Failed to send handshake ACK to server";
    control->disconnect();
    return nullptr;
  }
  BOOST_LOG(logging::debug_logger) << "Anonymous handshake: client sent ACK";

  auto data = connect_to_data_pipe(received.pipe_name, pipe_factory, clock);
  // The control pipe is given up only after the data pipe reports itself connected, since until
  // then it is the one to fall back on.
  if (data && data->is_connected()) {
    control->disconnect();
    return data;
  }
  BOOST_LOG(logging::warning_logger) << "Anonymous handshake: failed to connect to data pipe; using control pipe.";
  return control;
}

}  // namespace platf::dxgi
