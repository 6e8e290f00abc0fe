#include <windows.h>
#include <shlobj.h>

#include "tools/scripted_host/windows_host_platform.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#include "ipc/anonymous_pipe_factory.h"
#include "ipc/framed_pipe.h"
#include "ipc/win_utils.h"
#include "logging/logging.h"
#include "tools/scripted_host/session_log_match.h"
#include "win32/owners.h"

namespace scripted_host {
namespace {

constexpr char kControlPipe[] = "tolvane_display_helper";
constexpr char kLogStem[] = "tolvane_display_helper";
// Upper limit for the wait after TerminateProcess, so that a process slow to go cannot hang the
// host.
constexpr DWORD kTerminateWaitMs = 5000;
constexpr UINT kTerminatedCode = 99;

// Where the helper's session logs go when it runs as the user: "logs" beside its log file in the
// roaming application data folder.
std::filesystem::path session_log_folder() {
  wchar_t buffer[MAX_PATH + 1] = {};
  if (FAILED(SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, buffer))) {
    // An empty path tells the caller that the folder could not be found.
    return {};
  }
  return std::filesystem::path(buffer) / L"Tolvane" / L"logs";
}

// Where a helper running as the user keeps its snapshots and state: its roaming application data
// folder.
std::filesystem::path user_state_folder() {
  wchar_t buffer[MAX_PATH + 1] = {};
  if (FAILED(SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, buffer))) {
    return {};
  }
  return std::filesystem::path(buffer) / L"Tolvane";
}

// The text as a terminal shows it: no byte order mark, LF line ends.
std::string read_log_text(const std::filesystem::path& path) {
  // Binary mode keeps the bytes as written; the line ends are handled below.
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Done for each file, so that joining several files leaves no mark in the middle of the text.
  if (text.starts_with("\xEF\xBB\xBF")) {
    text.erase(0, 3);
  }
  std::erase(text, '\r');
  return text;
}

// Every session log of the folder, one per session, its parts in listed order.
std::vector<SessionLog> all_session_logs() {
  std::map<std::string, SessionLog> sessions;
  for (const auto& [session, path] : logging::list_session_logs(session_log_folder(), kLogStem)) {
    auto& log = sessions[session];
    if (log.name.empty()) {
      log.name = logging::wide_to_utf8(path.filename().wstring());
    }
    log.text += read_log_text(path);
  }
  std::vector<SessionLog> logs;
  for (auto& [session, log] : sessions) {
    logs.push_back(std::move(log));
  }
  return logs;
}

// A file of the scripted host's own for one helper's console output, which the helper inherits.
std::filesystem::path output_file_for_next_helper() {
  static int started = 0;
  std::error_code ignored;
  return std::filesystem::temp_directory_path(ignored) /
         ("tolvane_scripted_host-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++started) + ".out");
}

class WindowsHelperProcess final : public HelperProcess {
 public:
  WindowsHelperProcess(win32::UniqueHandle process, DWORD id, std::filesystem::path output)
      : process_(std::move(process)), id_(id), output_(std::move(output)) {}
  ~WindowsHelperProcess() override {
    WindowsHelperProcess::terminate();
    std::error_code ignored;
    std::filesystem::remove(output_, ignored);
  }

  std::optional<std::int64_t> wait_for_exit(std::int64_t wait_ms) override {
    // The wait must fit a DWORD; -1 would become INFINITE.
    if (WaitForSingleObject(process_.get(), static_cast<DWORD>(wait_ms)) != WAIT_OBJECT_0) {
      return std::nullopt;
    }
    // Read only after the process has ended, since a running one reports STILL_ACTIVE (259) as its
    // code.
    DWORD code = 0;
    GetExitCodeProcess(process_.get(), &code);
    // Widening from unsigned keeps large codes positive: 0xC0000005 becomes 3221225477.
    return static_cast<std::int64_t>(code);
  }

  // The logs holding a line this process printed: whichever helper started before or after it,
  // and whenever their logs appeared, wrote the others.
  std::vector<SessionLog> session_logs() override { return logs_written_by(console_text(), all_session_logs()); }

  std::string console_text() override {
    std::ifstream in(output_, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  void terminate() override {
    // A zero wait only asks whether the process still runs; one that has ended keeps its own exit
    // code.
    if (WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT) {
      TerminateProcess(process_.get(), kTerminatedCode);
      // TerminateProcess returns before the process is gone, so the exit code can be read only
      // after this wait.
      WaitForSingleObject(process_.get(), kTerminateWaitMs);
    }
  }

  [[nodiscard]] std::string description() const override { return "pid " + std::to_string(id_); }

 private:
  win32::UniqueHandle process_;
  DWORD id_;
  std::filesystem::path output_;
};

class WindowsHostPlatform final : public HostPlatform {
 public:
  explicit WindowsHostPlatform(std::wstring helper_program) : helper_program_(std::move(helper_program)) {}

  std::unique_ptr<HelperProcess> start_helper(const std::string& arguments, std::string& error) override {
    // The helper's console lines are the ones of its session log, which the session prints
    // whole at the end; on the console they would only cut through the steps. They go to a
    // file of this helper's own instead, which tells its session logs from every other's.
    SECURITY_ATTRIBUTES inheritable{sizeof(inheritable), nullptr, TRUE};
    win32::UniqueHandle nul(
        CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING, 0, nullptr));
    if (!nul) {
      error = "cannot open NUL (" + std::to_string(GetLastError()) + ")";
      return nullptr;
    }
    auto output_path = output_file_for_next_helper();
    win32::UniqueHandle output(CreateFileW(output_path.c_str(), GENERIC_WRITE,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inheritable,
                                           CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY, nullptr));
    if (!output) {
      error =
          "cannot create " + logging::wide_to_utf8(output_path.wstring()) + " (" + std::to_string(GetLastError()) + ")";
      return nullptr;
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nul.get();
    startup.hStdOutput = output.get();
    startup.hStdError = output.get();
    std::wstring command = L"\"" + helper_program_ + L"\"";
    if (!arguments.empty()) {
      command += L" " + platf::dxgi::from_utf8(arguments);
    }
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(helper_program_.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &info)) {
      error = "CreateProcessW failed (" + std::to_string(GetLastError()) + ") for " +
              logging::wide_to_utf8(helper_program_);
      output.reset();
      std::error_code ignored;
      std::filesystem::remove(output_path, ignored);
      return nullptr;
    }
    win32::UniqueHandle thread(info.hThread);
    return std::make_unique<WindowsHelperProcess>(win32::UniqueHandle(info.hProcess), info.dwProcessId,
                                                  std::move(output_path));
  }

  std::unique_ptr<platf::dxgi::INamedPipe> connect_control_pipe() override {
    platf::dxgi::FramedPipeFactory factory(std::make_unique<platf::dxgi::AnonymousPipeFactory>());
    return factory.create_client(kControlPipe);
  }

  bool write_state_file(const std::string& name, const Bytes& content, std::string& error) override {
    const auto folder = user_state_folder();
    std::error_code ec;
    if (folder.empty() || (std::filesystem::create_directories(folder, ec), ec)) {
      error = "no state folder (" + ec.message() + ")";
      return false;
    }
    const auto path = folder / platf::dxgi::from_utf8(name);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    out.close();
    if (!out) {
      error = "cannot write " + logging::wide_to_utf8(path.wstring());
      return false;
    }
    return true;
  }

  bool remove_state_file(const std::string& name, std::string& error) override {
    const auto folder = user_state_folder();
    if (folder.empty()) {
      error = "no state folder";
      return false;
    }
    const auto path = folder / platf::dxgi::from_utf8(name);
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec) {
      error = "cannot remove " + logging::wide_to_utf8(path.wstring()) + " (" + ec.message() + ")";
      return false;
    }
    return true;
  }

  // The folder moves aside under a name of this host's own and a file takes its place; putting it
  // back removes that file first.
  bool block_state_folder(bool blocked, std::string& error) override {
    const auto folder = user_state_folder();
    if (folder.empty()) {
      error = "no state folder";
      return false;
    }
    auto aside = folder;
    aside += L".moved-aside-by-scripted-host";
    std::error_code ec;
    if (blocked) {
      std::filesystem::remove_all(aside, ec);
      if (std::filesystem::exists(folder, ec)) {
        std::filesystem::rename(folder, aside, ec);
      }
      if (!ec) {
        std::ofstream(folder, std::ios::binary) << "a file where the folder should be";
      }
      if (ec || !std::filesystem::is_regular_file(folder, ec)) {
        error = "cannot put a file in place of " + logging::wide_to_utf8(folder.wstring()) + " (" + ec.message() + ")";
        return false;
      }
      return true;
    }
    if (std::filesystem::is_regular_file(folder, ec)) {
      std::filesystem::remove(folder, ec);
    }
    if (!ec && std::filesystem::exists(aside, ec)) {
      std::filesystem::rename(aside, folder, ec);
    }
    if (ec) {
      error = "cannot put " + logging::wide_to_utf8(folder.wstring()) + " back (" + ec.message() + ")";
      return false;
    }
    return true;
  }

  void sleep_ms(std::int64_t ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

  std::int64_t now_ms() override {
    // The steady clock does not jump when the system time is set. Its start point is arbitrary, so
    // only differences between two readings mean anything.
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

 private:
  std::wstring helper_program_;
};

}  // namespace

// Starts nothing and does not check the path; a wrong program shows up as an error from
// start_helper.
std::unique_ptr<HostPlatform> make_windows_host_platform(const std::wstring& helper_program) {
  return std::make_unique<WindowsHostPlatform>(helper_program);
}

}  // namespace scripted_host
