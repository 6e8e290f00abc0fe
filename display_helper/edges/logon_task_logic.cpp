/*
 * Registers and removes a logon-triggered restore task through the seam's two interfaces, so the
 * order of steps and the wording of failures can run without Windows. Creation initialises COM,
 * opens a session, builds a definition, settles on a user, then adds trigger, action and principal
 * before registering under a fixed name; deletion goes only as far as the root folder and removes
 * that name. The steps share state through the session object, so each depends on those before it.
 * A failed HRESULT is logged and ends the call, while locals unwind in reverse order to release
 * the session before COM.
 */
#include "display_helper/edges/logon_task_logic.h"

#include <cwctype>
#include <memory>
#include <utility>

#include <boost/format.hpp>

namespace display_helper {
namespace {

// Severities on the logging module's scale, passed to RestoreTaskSystem::log; 4 is the highest
// used here, as a failed registration does not stop the helper.
constexpr int kDebug = 1;
constexpr int kInfo = 2;
constexpr int kWarning = 3;
constexpr int kError = 4;
// E_FAIL, for a service object that came back null without a failure code.
constexpr HResult kUnspecifiedFailure = static_cast<HResult>(0x80004005);

// The task name is plain ASCII; narrowing it keeps the log module's UTF-8 intact.
std::string narrow_ascii(const std::wstring& text) {
  std::string out;
  out.reserve(text.size());
  for (const wchar_t ch : text) {
    // A non-ASCII code unit becomes '?', so the output has one byte per input unit and can never
    // hold a broken UTF-8 sequence.
    out.push_back(ch < 0x80 ? static_cast<char>(ch) : '?');
  }
  return out;
}

// COM stays initialised for exactly as long as the guard lives; declared before the session so
// that every interface is released first.
class ComScope {
 public:
  // Construct it only after initialize_com succeeded: the destructor uninitialises
  // unconditionally, and COM wants exactly one uninitialise per successful initialise.
  explicit ComScope(RestoreTaskSystem& system) : system_(system) {}
  ~ComScope() { system_.uninitialize_com(); }
  // A copy would uninitialise COM a second time for a single initialisation.
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;

 private:
  RestoreTaskSystem& system_;
};

// The hex digits follow the text directly, so any separator or prefix has to be part of the text.
void log_failure(RestoreTaskSystem& system, const std::string& text, HResult hr) {
  system.log(kError, text + hresult_hex(hr));
}

}  // namespace

// The cast makes the negative failure codes print as their usual unsigned form: kTaskNotFound
// gives "80070002". Nothing is padded, so 5 gives "5".
std::string hresult_hex(HResult hr) { return (boost::format("%x") % static_cast<std::uint32_t>(hr)).str(); }

std::wstring query_session_user(RestoreTaskSystem& system, std::uint32_t session_id) {
  if (session_id == kNoSession) {
    return {};
  }
  // The user name decides the result: without one the domain is not even queried, since a domain
  // alone names nobody.
  const auto user = system.query_session_text(session_id, RestoreTaskSystem::SessionText::user_name);
  if (!user || user->empty()) {
    return {};
  }
  const auto domain = system.query_session_text(session_id, RestoreTaskSystem::SessionText::domain_name);
  if (domain && !domain->empty()) {
    return *domain + L"\\" + *user;
  }
  return *user;
}

// Tries the sources from most to least specific and stops at the first non-empty name. For
// LocalSystem only the console session counts, so an empty result there means that no user was
// found and the caller skips registration.
std::wstring resolve_task_user(RestoreTaskSystem& system, std::uint32_t session_id, bool as_local_system) {
  std::wstring user = query_session_user(system, session_id);
  // LocalSystem's own names are the machine account and "SYSTEM": neither is a user to log on.
  if (user.empty() && !as_local_system) {
    user = system.sam_compatible_user_name();
  }
  // Last resort, reached when the SAM-compatible query gave nothing; this name carries no domain.
  if (user.empty() && !as_local_system) {
    user = system.process_user_name();
  }
  return user;
}

bool is_local_system_name(const std::wstring& user) {
  const auto equals_folded = [&user](const std::wstring& other) {
    // Only whole names match: "system" equals "SYSTEM", but "DOMAIN\SYSTEM" differs in length from
    // both candidates and is refused here or in the loop.
    if (user.size() != other.size()) {
      return false;
    }
    for (std::size_t i = 0; i < user.size(); ++i) {
      if (std::towupper(static_cast<std::wint_t>(user[i])) != std::towupper(static_cast<std::wint_t>(other[i]))) {
        return false;
      }
    }
    return true;
  };
  return equals_folded(L"SYSTEM") || equals_folded(L"NT AUTHORITY\\SYSTEM");
}

bool create_restore_task(RestoreTaskSystem& system) {
  const std::string task_name = narrow_ascii(kRestoreTaskName);
  system.log(kInfo, "Attempting to create scheduled task '" + task_name + "'...");
  const std::uint32_t session_id = system.active_console_session();

  // Only negative codes count as failure. S_FALSE (1), which COM returns when the thread is
  // already initialised in this mode, passes and is balanced by the guard below.
  if (const HResult hr = system.initialize_com(); hresult_failed(hr)) {
    log_failure(system, "Failed to initialize COM for Task Scheduler: 0x", hr);
    return false;
  }
  const ComScope com(system);

  HResult hr = 0;
  const std::unique_ptr<TaskSchedulerSession> session = system.create_session(hr);
  // The pointer decides, not hr: a null session with a success code is logged as 80004005 rather
  // than as a misleading 0.
  if (!session) {
    log_failure(system, "Failed to create Task Scheduler service instance: 0x",
                hresult_failed(hr) ? hr : kUnspecifiedFailure);
    return false;
  }
  if (hr = session->connect(); hresult_failed(hr)) {
    log_failure(system, "Failed to connect to Task Scheduler service: 0x", hr);
    return false;
  }
  if (hr = session->open_root_folder(); hresult_failed(hr)) {
    log_failure(system, "Failed to get root task folder: 0x", hr);
    return false;
  }
  if (hr = session->new_definition(); hresult_failed(hr)) {
    log_failure(system, "Failed to create new task definition: 0x", hr);
    return false;
  }
  // Without registration info or settings the task still works with the scheduler's defaults.
  session->set_registration_info(kRestoreTaskAuthor, kRestoreTaskDescription);
  session->set_settings(RestoreTaskSettings{});

  const bool as_local_system = system.is_local_system();
  const std::wstring user = resolve_task_user(system, session_id, as_local_system);
  // Adds a warning when SYSTEM is the reason for the skip. LocalSystem with no console user gets
  // this line and the next one; an ordinary process with no name gets only the next.
  if ((user.empty() && as_local_system) || (!user.empty() && is_local_system_name(user))) {
    system.log(kWarning, "Resolved session identity is SYSTEM; skipping per-user task registration");
  }
  // Comes before any trigger or action is created and before registration, so a skip leaves the
  // scheduler's stored tasks untouched.
  if (user.empty() || is_local_system_name(user)) {
    system.log(kInfo,
               "No interactive user available; skipping scheduled task creation (will retry when user logs in).");
    return true;
  }

  const auto executable = system.executable_path();
  if (!executable || executable->empty()) {
    system.log(kError, "Failed to get current executable path");
    return false;
  }

  if (hr = session->open_triggers(); hresult_failed(hr)) {
    log_failure(system, "Failed to get trigger collection: ", hr);
    return false;
  }
  if (hr = session->create_logon_trigger(); hresult_failed(hr)) {
    log_failure(system, "Failed to create logon trigger: ", hr);
    return false;
  }
  // A trigger without the logon-trigger interface stays as created: it still fires at logon.
  session->configure_logon_trigger(kRestoreTriggerId, true, user);

  // The exec action takes three steps because its path and arguments belong to an interface that
  // must be queried from the created action; set_exec_action relies on that query having
  // succeeded.
  if (hr = session->open_actions(); hresult_failed(hr)) {
    log_failure(system, "Failed to get action collection: ", hr);
    return false;
  }
  if (hr = session->create_exec_action(); hresult_failed(hr)) {
    log_failure(system, "Failed to create exec action: ", hr);
    return false;
  }
  if (hr = session->query_exec_action(); hresult_failed(hr)) {
    log_failure(system, "Failed to query IExecAction interface: ", hr);
    return false;
  }
  session->set_exec_action(*executable, kRestoreArguments);
  // Registered by LocalSystem, a task without a principal user runs as SYSTEM in session 0,
  // where it cannot reach the user's displays: it is registered for the console user instead.
  session->set_principal(kTaskLogonInteractiveToken, kTaskRunLevelLua, as_local_system ? user : std::wstring());

  // Create-or-update makes repeated calls harmless: an existing task of this name is replaced by
  // the new definition instead of failing the call.
  if (hr = session->register_definition(kRestoreTaskName, kTaskCreateOrUpdate, kTaskLogonInteractiveToken, L"");
      hresult_failed(hr)) {
    log_failure(system, "Failed to register scheduled task: ", hr);
    return false;
  }
  system.log(kInfo, "Successfully created scheduled task '" + task_name + "'");
  return true;
}

void delete_restore_tasks(RestoreTaskSystem& system) {
  const std::string task_name = narrow_ascii(kRestoreTaskName);
  system.log(kInfo, "Attempting to delete restore helper scheduled tasks");
  if (const HResult hr = system.initialize_com(); hresult_failed(hr)) {
    log_failure(system, "Failed to initialize COM for Task Scheduler deletion: 0x", hr);
    return;
  }
  const ComScope com(system);

  HResult hr = 0;
  const std::unique_ptr<TaskSchedulerSession> session = system.create_session(hr);
  if (!session) {
    log_failure(system, "Failed to create Task Scheduler service instance for deletion: 0x",
                hresult_failed(hr) ? hr : kUnspecifiedFailure);
    return;
  }
  if (hr = session->connect(); hresult_failed(hr)) {
    log_failure(system, "Failed to connect to Task Scheduler service for deletion: 0x", hr);
    return;
  }
  if (hr = session->open_root_folder(); hresult_failed(hr)) {
    log_failure(system, "Failed to get root task folder for deletion: ", hr);
    return;
  }
  // Three outcomes: success is logged as info, a missing task only as debug because the wanted
  // state already holds, and other failures as errors. None reaches the caller, as the function
  // returns nothing.
  hr = session->delete_task(kRestoreTaskName);
  if (!hresult_failed(hr)) {
    system.log(kInfo, "Removed scheduled task '" + task_name + "'");
  } else if (hr == kTaskNotFound) {
    system.log(kDebug, "Scheduled task '" + task_name + "' not found");
  } else {
    log_failure(system, "Failed to delete scheduled task '" + task_name + "': 0x", hr);
  }
}

}  // namespace display_helper
