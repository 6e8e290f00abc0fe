// tolvane_wgc_helper <pipe_name_guid> <frame_queue_pipe_name_guid>: captures one monitor for the
// streaming host, which starts it and serves both pipes.

#include "capture_helper/capture_backend_win.h"
#include "capture_helper/desktop_switch_hook.h"
#include "capture_helper/helper_paths_win.h"
#include "capture_helper/helper_run.h"
#include "capture_helper/system_calls_win.h"
#include "ipc/anonymous_pipe_factory.h"
#include "ipc/win_utils.h"
#include "logging/logging.h"

#include <shellapi.h>

namespace {

// The command line as UTF-8, from its UTF-16 form so that any program path survives.
std::vector<std::string> utf8_arguments() {
  int count = 0;
  wchar_t** arguments = CommandLineToArgvW(GetCommandLineW(), &count);
  const win32::UniqueLocalMemory owner(arguments);
  std::vector<std::string> result;
  for (int i = 0; arguments != nullptr && i < count; ++i) {
    result.push_back(platf::dxgi::to_utf8(arguments[i]));
  }
  return result;
}

capture_helper::ConfigIntake& config_intake() {
  static capture_helper::ConfigIntake intake;
  return intake;
}

}  // namespace

int main() {
  const auto log_guard = logging::init(2, capture_helper::get_helper_log_path());
  const auto arguments = utf8_arguments();

  capture_helper::WinSystemCalls system_calls;
  capture_helper::SystemSetup system_setup(system_calls);
  platf::dxgi::AnonymousPipeFactory pipe_factory;
  capture_helper::WinCaptureBackend backend;
  capture_helper::HelperServices services{pipe_factory,    system_setup,
                                          config_intake(), capture_helper::weak_communication_pipe(),
                                          backend,         capture_helper::system_helper_clock()};
  return capture_helper::run_capture_helper(arguments, services);
}
