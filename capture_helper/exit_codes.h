#pragma once

// Every exit code of tolvane_wgc_helper, in one table. A capture that ends by itself (the device
// lost, the monitor gone, the monitor's size changed, the shared texture's keyed mutex abandoned,
// the capture system failing on every frame) has a code of its own per cause, so the host knows
// to start capture again and why.

#include <array>
#include <atomic>
#include <cstdint>
#include <string_view>

namespace capture_helper {

enum class ExitCode : int {
  ok = 0,
  failure = 1,
  device_lost = 2,
  // 3 is left out: abort() and an uncaught exception end a Windows program with 3, and the host
  // must not take a crash for a closed monitor.
  capture_item_closed = 4,
  content_size_changed = 5,
  keyed_mutex_abandoned = 6,
  capture_failed = 7,
};

struct ExitCodeRow {
  ExitCode code;
  std::string_view name;
  std::string_view meaning;
};

inline constexpr std::array kExitCodes{
    ExitCodeRow{ExitCode::ok, "ok", "normal shutdown: the host disconnected, or the main thread received WM_QUIT"},
    ExitCodeRow{ExitCode::failure, "failure",
                "usage error, or a set-up step failed (pipes, configuration, device, monitor, capture item, shared "
                "texture, host connection, frame pool, capture session)"},
    ExitCodeRow{ExitCode::device_lost, "device_lost",
                "the Direct3D 11 device was lost while capturing (removed, reset, hung or a driver internal error); "
                "the log names the reason"},
    ExitCodeRow{ExitCode::capture_item_closed, "capture_item_closed",
                "the captured monitor went away (its capture item was closed)"},
    ExitCodeRow{ExitCode::content_size_changed, "content_size_changed",
                "the monitor's frames no longer match the shared texture's size (its mode or orientation changed)"},
    ExitCodeRow{ExitCode::keyed_mutex_abandoned, "keyed_mutex_abandoned",
                "the shared texture's keyed mutex was abandoned (its owner ended holding it): the texture and its "
                "mutex are no longer consistent, and a new capture makes both again"},
    ExitCodeRow{ExitCode::capture_failed, "capture_failed",
                "the capture system failed for good: a frame call (TryGetNextFrame, ContentSize, Surface) on a closed "
                "object or on every frame, or a frame pool that could not be made again; the log names the call and "
                "its HRESULT"},
};

constexpr int exit_status(ExitCode code) { return static_cast<int>(code); }

// Why a running capture ended by itself.
enum class CaptureEnd : std::uint8_t {
  none,
  device_lost,
  capture_item_closed,
  content_size_changed,
  keyed_mutex_abandoned,
  capture_failed,
};

constexpr ExitCode exit_code_for(CaptureEnd end) {
  switch (end) {
    case CaptureEnd::device_lost:
      return ExitCode::device_lost;
    case CaptureEnd::capture_item_closed:
      return ExitCode::capture_item_closed;
    case CaptureEnd::content_size_changed:
      return ExitCode::content_size_changed;
    case CaptureEnd::keyed_mutex_abandoned:
      return ExitCode::keyed_mutex_abandoned;
    case CaptureEnd::capture_failed:
      return ExitCode::capture_failed;
    case CaptureEnd::none:
      break;
  }
  return ExitCode::ok;
}

// Holds the first cause of a capture's end; frame callbacks on several threads may each find one.
class CaptureEndLatch {
 public:
  // True only for the call that ended the capture, which logs why.
  bool set(CaptureEnd end) {
    CaptureEnd expected = CaptureEnd::none;
    return end != CaptureEnd::none && _end.compare_exchange_strong(expected, end);
  }
  [[nodiscard]] CaptureEnd get() const { return _end.load(); }

 private:
  std::atomic<CaptureEnd> _end{CaptureEnd::none};
};

}  // namespace capture_helper
