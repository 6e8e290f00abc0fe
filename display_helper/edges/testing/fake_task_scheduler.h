#pragma once

// A Task Scheduler 2.0 service behind the logon task's seam, as strict as the real one where the
// restore task meets it: RegisterTaskDefinition refuses an account name that maps to no SID
// (HRESULT_FROM_WIN32(ERROR_NONE_MAPPED), 0x80070534, as the machine account "WORKGROUP\PC$"
// of a workgroup machine does), a task for another user from a caller that is neither
// LocalSystem nor an administrator (E_ACCESSDENIED), a definition without an action
// (SCHED_E_MISSINGNODE) and create/update flags that do not fit the store; DeleteTask of a task
// that does not exist answers HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND). A registered task runs
// as its principal: the caller when the definition names no principal user.

#include <algorithm>
#include <cstdint>
#include <cwctype>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "display_helper/edges/task_scheduler_seam.h"

namespace display_helper::testing {

inline constexpr HResult kTaskOk = 0;
inline constexpr HResult kAccessDenied = static_cast<HResult>(0x80070005);
inline constexpr HResult kNoneMapped = static_cast<HResult>(0x80070534);
inline constexpr HResult kMissingNode = static_cast<HResult>(0x80041319);
inline constexpr HResult kAlreadyExists = static_cast<HResult>(0x800700B7);
inline constexpr HResult kFileNotFound = static_cast<HResult>(0x80070002);
inline constexpr std::int32_t kTaskCreate = 2;
inline constexpr std::int32_t kTaskUpdate = 4;

// Account names compare without regard to case, as Windows maps them.
struct AccountLess {
  bool operator()(const std::wstring& lhs, const std::wstring& rhs) const {
    return std::lexicographical_compare(lhs.begin(), lhs.end(), rhs.begin(), rhs.end(), [](wchar_t a, wchar_t b) {
      return std::towupper(static_cast<std::wint_t>(a)) < std::towupper(static_cast<std::wint_t>(b));
    });
  }
};

inline bool same_name(const std::wstring& lhs, const std::wstring& rhs) {
  return !AccountLess{}(lhs, rhs) && !AccountLess{}(rhs, lhs);
}

// "DOMAIN\user" and a bare "user" name the same account when the user parts agree.
inline bool same_account(const std::wstring& lhs, const std::wstring& rhs) {
  const auto lhs_cut = lhs.rfind(L'\\');
  const auto rhs_cut = rhs.rfind(L'\\');
  if (lhs_cut != std::wstring::npos && rhs_cut != std::wstring::npos) {
    return same_name(lhs, rhs);
  }
  return same_name(lhs_cut == std::wstring::npos ? lhs : lhs.substr(lhs_cut + 1),
                   rhs_cut == std::wstring::npos ? rhs : rhs.substr(rhs_cut + 1));
}

inline bool is_local_system_account(const std::wstring& name) {
  return same_name(name, L"SYSTEM") || same_name(name, L"NT AUTHORITY\\SYSTEM");
}

// What one definition holds when it is registered.
struct TaskDefinition {
  std::optional<std::wstring> author, description;
  std::optional<RestoreTaskSettings> settings;
  std::optional<std::wstring> trigger_id, trigger_user;
  std::optional<bool> trigger_enabled;
  bool has_logon_trigger = false;
  std::optional<std::wstring> exec_path, exec_arguments;
  std::optional<std::int32_t> principal_logon_type, principal_run_level;
  std::wstring principal_user;  // empty: none named
};

struct RegisteredTask {
  TaskDefinition definition;
  std::wstring runs_as;  // the principal the task's action is started for
  bool runs_as_local_system = false;
  std::int32_t logon_type = 0;
  std::int32_t flags = 0;
  std::wstring security_descriptor;
};

class FakeTaskScheduler {
 public:
  struct Caller {
    std::wstring name = L"HOME\\alice";
    bool local_system = false;
    bool administrator = false;
  };

  FakeTaskScheduler() : accounts{L"HOME\\alice", L"alice", L"NT AUTHORITY\\SYSTEM", L"SYSTEM"} {}

  HResult register_task(const std::wstring& name, const TaskDefinition& definition, std::int32_t flags,
                        std::int32_t logon_type, const std::wstring& security_descriptor) {
    const bool exists = tasks.contains(name);
    if (exists && (flags & kTaskUpdate) == 0) {
      return kAlreadyExists;
    }
    if (!exists && (flags & kTaskCreate) == 0) {
      return kFileNotFound;
    }
    if (!definition.exec_path) {
      return kMissingNode;
    }
    if (definition.trigger_user && !definition.trigger_user->empty() && !accounts.contains(*definition.trigger_user)) {
      return kNoneMapped;
    }
    RegisteredTask task{definition, caller.name, caller.local_system, logon_type, flags, security_descriptor};
    if (!definition.principal_user.empty()) {
      if (!accounts.contains(definition.principal_user)) {
        return kNoneMapped;
      }
      task.runs_as = definition.principal_user;
      task.runs_as_local_system = is_local_system_account(definition.principal_user);
      const bool is_caller = task.runs_as_local_system ? caller.local_system : same_account(task.runs_as, caller.name);
      if (!is_caller && !caller.local_system && !caller.administrator) {
        return kAccessDenied;
      }
    }
    tasks[name] = task;
    return kTaskOk;
  }

  HResult delete_task(const std::wstring& name) { return tasks.erase(name) > 0 ? kTaskOk : kFileNotFound; }

  // The session the task's action starts in when `user` logs on: that user's own only when the
  // task runs as that user; a task running as LocalSystem starts in session 0.
  [[nodiscard]] std::optional<std::uint32_t> logon_session_of(const std::wstring& name, const std::wstring& user,
                                                              std::uint32_t user_session) const {
    const auto found = tasks.find(name);
    if (found == tasks.end() || !found->second.definition.has_logon_trigger) {
      return std::nullopt;
    }
    const auto& task = found->second;
    const auto& trigger_user = task.definition.trigger_user;
    if (trigger_user && !trigger_user->empty() && !same_account(*trigger_user, user)) {
      return std::nullopt;
    }
    if (task.runs_as_local_system) {
      return 0U;
    }
    return same_account(task.runs_as, user) ? std::optional<std::uint32_t>(user_session) : std::nullopt;
  }

  std::set<std::wstring, AccountLess> accounts;
  Caller caller;
  std::map<std::wstring, RegisteredTask> tasks;
};

// One session over the fake scheduler; `failures` makes a named step fail with its HRESULT.
class FakeTaskSession final : public TaskSchedulerSession {
 public:
  FakeTaskSession(FakeTaskScheduler& scheduler, std::vector<std::string>& calls, bool& alive,
                  std::map<std::string, HResult> failures)
      : scheduler_(scheduler), calls_(calls), alive_(alive), failures_(std::move(failures)) {
    alive_ = true;
  }
  ~FakeTaskSession() override { alive_ = false; }

  HResult connect() override { return step("connect"); }
  HResult open_root_folder() override { return step("open_root_folder"); }
  HResult new_definition() override {
    definition_ = TaskDefinition{};
    return step("new_definition");
  }
  bool set_registration_info(const std::wstring& author, const std::wstring& description) override {
    if (hresult_failed(step("registration_info"))) return false;
    definition_.author = author;
    definition_.description = description;
    return true;
  }
  bool set_settings(const RestoreTaskSettings& settings) override {
    if (hresult_failed(step("settings"))) return false;
    definition_.settings = settings;
    return true;
  }
  HResult open_triggers() override { return step("open_triggers"); }
  HResult create_logon_trigger() override {
    const HResult hr = step("create_logon_trigger");
    definition_.has_logon_trigger = !hresult_failed(hr);
    return hr;
  }
  bool configure_logon_trigger(const std::wstring& id, bool enabled, const std::wstring& user) override {
    if (hresult_failed(step("configure_logon_trigger"))) return false;
    definition_.trigger_id = id;
    definition_.trigger_enabled = enabled;
    definition_.trigger_user = user;
    return true;
  }
  HResult open_actions() override { return step("open_actions"); }
  HResult create_exec_action() override { return step("create_exec_action"); }
  HResult query_exec_action() override { return step("query_exec_action"); }
  void set_exec_action(const std::wstring& path, const std::wstring& arguments) override {
    step("set_exec_action");
    definition_.exec_path = path;
    definition_.exec_arguments = arguments;
  }
  bool set_principal(std::int32_t logon_type, std::int32_t run_level, const std::wstring& user_id) override {
    if (hresult_failed(step("principal"))) return false;
    definition_.principal_logon_type = logon_type;
    definition_.principal_run_level = run_level;
    if (!user_id.empty()) {
      definition_.principal_user = user_id;
    }
    return true;
  }
  HResult register_definition(const std::wstring& name, std::int32_t flags, std::int32_t logon_type,
                              const std::wstring& security_descriptor) override {
    const HResult hr = step("register");
    if (hresult_failed(hr)) return hr;
    return scheduler_.register_task(name, definition_, flags, logon_type, security_descriptor);
  }
  HResult delete_task(const std::wstring& name) override {
    const HResult hr = step("delete_task");
    if (hresult_failed(hr)) return hr;
    return scheduler_.delete_task(name);
  }

 private:
  HResult step(const std::string& name) {
    calls_.push_back(name);
    const auto found = failures_.find(name);
    return found == failures_.end() ? kTaskOk : found->second;
  }

  FakeTaskScheduler& scheduler_;
  std::vector<std::string>& calls_;
  bool& alive_;
  std::map<std::string, HResult> failures_;
  TaskDefinition definition_;
};

struct LoggedLine {
  int severity;
  std::string text;
  bool operator==(const LoggedLine&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const LoggedLine& line) {
  return out << line.severity << ": " << line.text;
}

// The process around the sessions: a console session with its user, the process's own identity
// (as the fake scheduler's caller sees it), COM and the log.
class FakeRestoreTaskSystem final : public RestoreTaskSystem {
 public:
  std::uint32_t active_console_session() override { return console_session; }
  bool is_local_system() override { return scheduler.caller.local_system; }
  std::optional<std::wstring> query_session_text(std::uint32_t session_id, SessionText which) override {
    queried_sessions.push_back(session_id);
    return which == SessionText::user_name ? session_user : session_domain;
  }
  std::wstring sam_compatible_user_name() override { return sam_name; }
  std::wstring process_user_name() override { return plain_name; }
  std::optional<std::wstring> executable_path() override { return exe_path; }
  HResult initialize_com() override {
    ++com_inits;
    return com_result;
  }
  void uninitialize_com() override {
    ++com_uninits;
    if (session_alive) released_before_uninitialize = false;
  }
  std::unique_ptr<TaskSchedulerSession> create_session(HResult& hr) override {
    hr = create_result;
    if (hresult_failed(create_result)) return nullptr;
    return std::make_unique<FakeTaskSession>(scheduler, calls, session_alive, failures);
  }
  void log(int severity, const std::string& line) override { lines.push_back({severity, line}); }

  // Runs the process as LocalSystem: its names are then what Windows gives LocalSystem.
  void run_as_local_system(const std::wstring& machine_account = L"WORKGROUP\\PC$") {
    scheduler.caller = {L"NT AUTHORITY\\SYSTEM", true, true};
    sam_name = machine_account;
    plain_name = L"SYSTEM";
  }

  FakeTaskScheduler scheduler;
  std::uint32_t console_session = 1;
  std::optional<std::wstring> session_user = L"alice";
  std::optional<std::wstring> session_domain = L"HOME";
  std::wstring sam_name = L"HOME\\alice";
  std::wstring plain_name = L"alice";
  std::optional<std::wstring> exe_path = L"C:\\Program Files\\Tolvane\\tolvane_display_helper.exe";
  HResult com_result = kTaskOk;
  HResult create_result = kTaskOk;
  std::map<std::string, HResult> failures;

  std::vector<std::string> calls;
  std::vector<std::uint32_t> queried_sessions;
  std::vector<LoggedLine> lines;
  int com_inits = 0;
  int com_uninits = 0;
  bool session_alive = false;
  bool released_before_uninitialize = true;
};

}  // namespace display_helper::testing
