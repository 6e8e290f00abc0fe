/*
 * Turns desktop switches into at most one host message per secure-desktop period. _notified
 * carries the state from one switch to the next: set on entering the secure desktop, cleared on
 * leaving it.
 */
#include "capture_helper/secure_desktop_notice.h"

#include "capture_helper/capture_messages.h"
#include "logging/logging.h"

#include <array>

namespace capture_helper {

void SecureDesktopNotice::on_desktop_switch(const std::function<bool()>& secure_desktop_active,
                                            const std::weak_ptr<platf::dxgi::AsyncNamedPipe>& communication_pipe) {
  BOOST_LOG(logging::info_logger) << "Desktop switch detected!";
  const bool secure = secure_desktop_active();
  BOOST_LOG(logging::info_logger) << "Desktop switch - Secure desktop: " << (secure ? "YES" : "NO");

  // For switches that find secure, secure, normal, secure, the first and fourth try to send, the
  // second does nothing and the third clears the flag.
  if (secure && !_notified) {
    BOOST_LOG(logging::info_logger) << "Secure desktop detected - sending notification to main process";
    // Set before the send: a notice that could not be sent is not retried at a later switch.
    _notified = true;
    // The locked pointer keeps the pipe alive until the send returns.
    if (auto pipe = communication_pipe.lock(); pipe && pipe->is_connected()) {
      const std::array<std::uint8_t, 1> notice{kSecureDesktopNotification};
      pipe->send(notice);
      BOOST_LOG(logging::info_logger) << "Sent secure desktop notification to main process (0x02)";
    }
  } else if (!secure && _notified) {
    BOOST_LOG(logging::info_logger) << "Returned to normal desktop";
    _notified = false;
  }
}

}  // namespace capture_helper
