#include "ipc/win_pipe.h"

#include "ipc/io_context.h"
#include "logging/logging.h"
#include "win32/token_user.h"

#include <exception>
#include <limits>
#include <utility>

namespace platf::dxgi {

namespace {

// Named pipes take one DWORD length per call.
bool fits_dword(std::size_t length) { return length <= std::numeric_limits<DWORD>::max(); }

}  // namespace

WinPipe::WinPipe(win32::UniqueHandle pipe, bool is_server, PipeIo& io)
    : io_(io), pipe_(std::move(pipe)), is_server_(is_server) {
  connected_.store(!is_server_ && pipe_.valid());
}

WinPipe::~WinPipe() {
  try {
    close_pipe();
  } catch (const std::exception& e) {
    BOOST_LOG(logging::error_logger) << "Exception in WinPipe destructor: " << e.what();
    pipe_.reset();
  } catch (...) {
    BOOST_LOG(logging::error_logger) << "Unknown exception in WinPipe destructor.";
    pipe_.reset();
  }
}

void WinPipe::disconnect() { close_pipe(); }

void WinPipe::close_pipe() {
  std::lock_guard serial(disconnect_mutex_);
  closing_.store(true);
  connected_.store(false);
  if (!pipe_.valid()) {
    return;
  }
  // Wakes a receive or connect waiting on another thread; they give the handle back promptly.
  io_.cancel(pipe_.get(), nullptr);
  std::unique_lock users(handle_users_);
  if (is_server_) {
    io_.disconnect(pipe_.get());
  }
  pipe_.reset();
  connected_.store(false);
}

bool WinPipe::is_connected() const { return connected_.load(); }

bool WinPipe::cancel_and_collect(OVERLAPPED* overlapped, DWORD& transferred) {
  io_.cancel(pipe_.get(), overlapped);
  transferred = 0;
  return io_.overlapped_result(pipe_.get(), overlapped, &transferred, TRUE) != FALSE;
}

void WinPipe::cancel_if_closing(OVERLAPPED* overlapped) {
  // A disconnect whose cancel ran before this operation was issued cannot reach it; the operation
  // sees the flag, set before that cancel, and ends itself.
  if (closing_.load()) {
    io_.cancel(pipe_.get(), overlapped);
  }
}

bool WinPipe::send(std::span<const std::uint8_t> bytes, int timeout_ms) {
  std::shared_lock users(handle_users_);
  if (!connected_.load() || !pipe_.valid()) {
    return false;
  }
  if (!fits_dword(bytes.size())) {
    BOOST_LOG(logging::error_logger) << "WinPipe::send: " << bytes.size() << " bytes exceed one write";
    return false;
  }
  IoContext context;
  if (!context.is_valid()) {
    BOOST_LOG(logging::error_logger) << "Failed to create I/O context for send operation, error="
                                     << context.creation_error();
    return false;
  }
  const auto length = static_cast<DWORD>(bytes.size());
  DWORD written = 0;
  if (io_.write_file(pipe_.get(), bytes.data(), length, &written, context.get())) {
    if (written != length) {
      BOOST_LOG(logging::error_logger) << "WriteFile wrote " << written << " bytes, expected " << length;
      return false;
    }
    return true;
  }
  const DWORD error = GetLastError();
  if (error == ERROR_BROKEN_PIPE) {
    // Only a receive clears the connected flag: a receiver must still see its pending data.
    BOOST_LOG(logging::warning_logger) << "Pipe broken during WriteFile (ERROR_BROKEN_PIPE)";
    return false;
  }
  if (error != ERROR_IO_PENDING) {
    BOOST_LOG(logging::error_logger) << "WriteFile failed (" << error << ") in WinPipe::send";
    return false;
  }
  cancel_if_closing(context.get());

  const DWORD wait = io_.wait(context.event(), static_cast<DWORD>(timeout_ms));
  if (wait == WAIT_OBJECT_0) {
    if (io_.overlapped_result(pipe_.get(), context.get(), &written, FALSE)) {
      return written == length;
    }
    const DWORD result_error = GetLastError();
    if (result_error != ERROR_OPERATION_ABORTED) {
      BOOST_LOG(logging::error_logger) << "GetOverlappedResult failed in send, error=" << result_error;
    }
    return false;
  }
  if (wait == WAIT_TIMEOUT) {
    // A write that finished just before the cancel is a success: reporting it failed would make
    // the caller send the bytes twice.
    if (cancel_and_collect(context.get(), written) && written == length) {
      return true;
    }
    BOOST_LOG(logging::warning_logger) << "Send operation timed out after " << timeout_ms << "ms";
    return false;
  }
  const DWORD wait_error = GetLastError();
  BOOST_LOG(logging::error_logger) << "WaitForSingleObject failed in send, result=" << wait << ", error=" << wait_error;
  // The write must not outlive the caller's bytes or this OVERLAPPED. One that completed anyway
  // is reported as sent, so the caller does not send it twice.
  return cancel_and_collect(context.get(), written) && written == length;
}

PipeResult WinPipe::receive(std::span<std::uint8_t> buffer, std::size_t& bytes_read, int timeout_ms) {
  bytes_read = 0;
  std::shared_lock users(handle_users_);
  if (!connected_.load() || !pipe_.valid()) {
    return PipeResult::Disconnected;
  }
  IoContext context;
  if (!context.is_valid()) {
    BOOST_LOG(logging::error_logger) << "Failed to create I/O context for receive operation, error="
                                     << context.creation_error();
    return PipeResult::Error;
  }
  const auto capacity = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), std::numeric_limits<DWORD>::max()));
  DWORD got = 0;
  if (io_.read_file(pipe_.get(), buffer.data(), capacity, &got, context.get())) {
    bytes_read = got;
    return PipeResult::Success;
  }
  const DWORD error = GetLastError();
  if (error == ERROR_BROKEN_PIPE) {
    BOOST_LOG(logging::warning_logger) << "Pipe broken during ReadFile (ERROR_BROKEN_PIPE)";
    connected_.store(false);
    return PipeResult::BrokenPipe;
  }
  if (error != ERROR_IO_PENDING) {
    BOOST_LOG(logging::error_logger) << "ReadFile failed in receive, error=" << error;
    return PipeResult::Error;
  }
  cancel_if_closing(context.get());

  const DWORD wait = io_.wait(context.event(), static_cast<DWORD>(timeout_ms));
  if (wait == WAIT_OBJECT_0) {
    if (io_.overlapped_result(pipe_.get(), context.get(), &got, FALSE)) {
      bytes_read = got;
      return PipeResult::Success;
    }
    const DWORD result_error = GetLastError();
    if (result_error == ERROR_BROKEN_PIPE) {
      BOOST_LOG(logging::warning_logger) << "IPC pipe connection to helper process was lost.";
      connected_.store(false);
      return PipeResult::BrokenPipe;
    }
    if (result_error == ERROR_OPERATION_ABORTED) {
      return PipeResult::Disconnected;
    }
    BOOST_LOG(logging::error_logger) << "GetOverlappedResult failed in receive, error=" << result_error;
    return PipeResult::Error;
  }
  if (wait == WAIT_TIMEOUT) {
    // Bytes that arrived between the wait's end and the cancel are delivered now, not dropped.
    if (cancel_and_collect(context.get(), got)) {
      bytes_read = got;
      return PipeResult::Success;
    }
    return PipeResult::Timeout;
  }
  const DWORD wait_error = GetLastError();
  BOOST_LOG(logging::error_logger) << "WinPipe::receive() wait failed, result=" << wait << ", error=" << wait_error;
  // The read must not write into the caller's buffer after we return. One that completed anyway
  // has taken its bytes off the pipe: they are delivered, not lost.
  if (cancel_and_collect(context.get(), got)) {
    bytes_read = got;
    return PipeResult::Success;
  }
  return PipeResult::Error;
}

PipeResult WinPipe::receive_latest(std::span<std::uint8_t> buffer, std::size_t& bytes_read, int timeout_ms) {
  const PipeResult first = receive(buffer, bytes_read, timeout_ms);
  if (first != PipeResult::Success) {
    return first;
  }
  std::size_t latest = bytes_read;
  for (;;) {
    std::size_t got = 0;
    const PipeResult next = receive(buffer, got, 0);
    if (next == PipeResult::Success) {
      latest = got;
      continue;
    }
    if (next == PipeResult::Timeout) {
      bytes_read = latest;
      return PipeResult::Success;
    }
    bytes_read = 0;
    return next;
  }
}

void WinPipe::wait_for_client_connection(int timeout_ms) {
  std::shared_lock users(handle_users_);
  if (!is_server_ || !pipe_.valid() || closing_.load()) {
    return;
  }
  IoContext context;
  if (!context.is_valid()) {
    BOOST_LOG(logging::error_logger) << "Failed to create I/O context for connection, error="
                                     << context.creation_error();
    return;
  }
  auto mark_connected = [this] {
    if (!closing_.load()) {
      connected_.store(true);
    }
  };
  if (io_.connect(pipe_.get(), context.get())) {
    mark_connected();
    BOOST_LOG(logging::debug_logger) << "NamedPipe server: ConnectNamedPipe completed synchronously";
    return;
  }
  const DWORD error = GetLastError();
  if (error == ERROR_PIPE_CONNECTED) {
    mark_connected();
    BOOST_LOG(logging::debug_logger) << "NamedPipe server: client already connected (ERROR_PIPE_CONNECTED)";
    return;
  }
  if (error != ERROR_IO_PENDING) {
    BOOST_LOG(logging::error_logger) << "ConnectNamedPipe failed, error=" << error;
    return;
  }
  cancel_if_closing(context.get());

  const DWORD wait_ms = timeout_ms > 0 ? static_cast<DWORD>(timeout_ms) : 5000;
  const DWORD wait = io_.wait(context.event(), wait_ms);
  DWORD unused = 0;
  if (wait == WAIT_OBJECT_0) {
    if (io_.overlapped_result(pipe_.get(), context.get(), &unused, FALSE)) {
      mark_connected();
      BOOST_LOG(logging::debug_logger) << "NamedPipe server: overlapped ConnectNamedPipe completed";
      return;
    }
    const DWORD result_error = GetLastError();
    if (result_error != ERROR_OPERATION_ABORTED) {
      BOOST_LOG(logging::error_logger) << "GetOverlappedResult failed in connect, error=" << result_error;
    }
    return;
  }
  if (wait == WAIT_TIMEOUT) {
    // A client that arrived just before the cancel is connected; one that comes later is found
    // by the next call through ERROR_PIPE_CONNECTED.
    if (cancel_and_collect(context.get(), unused)) {
      mark_connected();
      return;
    }
    BOOST_LOG(logging::error_logger) << "ConnectNamedPipe timeout after " << wait_ms << "ms";
    return;
  }
  const DWORD wait_error = GetLastError();
  BOOST_LOG(logging::error_logger) << "ConnectNamedPipe wait failed, waitResult=" << wait << ", error=" << wait_error;
  if (cancel_and_collect(context.get(), unused)) {
    mark_connected();
  }
}

void WinPipe::flush_buffers() {
  std::shared_lock users(handle_users_);
  if (pipe_.valid()) {
    FlushFileBuffers(pipe_.get());
  }
}

bool WinPipe::client_process_id(std::uint32_t& process_id) {
  process_id = 0;
  std::shared_lock users(handle_users_);
  if (!is_server_ || !pipe_.valid()) {
    return false;
  }
  ULONG id = 0;
  if (!GetNamedPipeClientProcessId(pipe_.get(), &id)) {
    return false;
  }
  process_id = id;
  return true;
}

bool WinPipe::client_user_sid(std::wstring& sid) {
  sid.clear();
  std::uint32_t process_id = 0;
  if (!client_process_id(process_id)) {
    return false;
  }
  win32::UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process_id));
  if (!process) {
    return false;
  }
  win32::UniqueHandle token;
  if (!OpenProcessToken(process.get(), TOKEN_QUERY, token.put())) {
    return false;
  }
  auto user = win32::token_user_sid_text(token.get());
  if (!user) {
    return false;
  }
  sid = std::move(*user);
  return true;
}

bool WinPipe::write_blocking(std::span<const std::uint8_t> bytes) {
  std::shared_lock users(handle_users_);
  if (!pipe_.valid() || !connected_.load() || !fits_dword(bytes.size())) {
    return false;
  }
  // The handle is overlapped, and a write on such a handle without an OVERLAPPED may report a
  // completion that has not happened; so it gets one and waits for it without a time-out.
  IoContext context;
  if (!context.is_valid()) {
    BOOST_LOG(logging::error_logger) << "WinPipe::write_blocking failed, error=" << context.creation_error();
    return false;
  }
  const auto length = static_cast<DWORD>(bytes.size());
  DWORD written = 0;
  BOOL ok = io_.write_file(pipe_.get(), bytes.data(), length, &written, context.get());
  DWORD error = ok ? 0 : GetLastError();
  if (!ok && error == ERROR_IO_PENDING) {
    // The wait below has no time-out: without this a racing disconnect would leave it for ever.
    cancel_if_closing(context.get());
    ok = io_.overlapped_result(pipe_.get(), context.get(), &written, TRUE);
    error = ok ? 0 : GetLastError();
  }
  if (!ok) {
    BOOST_LOG(logging::error_logger) << "WinPipe::write_blocking failed, error=" << error;
    return false;
  }
  return written == length;
}

}  // namespace platf::dxgi
