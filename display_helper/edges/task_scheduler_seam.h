#pragma once

// The seam between the logon restore task's decisions and the Windows calls they make: the
// Task Scheduler 2.0 objects of one registration or deletion, and the few process and session
// queries around them. Windows gets thin COM and Win32 wrappers; tests get a recording fake.
//
// No Windows header: HRESULTs travel as 32-bit signed values, texts as wide strings.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace display_helper {

using HResult = std::int32_t;

constexpr bool hresult_failed(HResult hr) { return hr < 0; }

// The settings written into the task definition.
struct RestoreTaskSettings {
  bool start_when_available = true;
  bool disallow_start_if_on_batteries = false;
  bool stop_if_going_on_batteries = false;
  std::wstring execution_time_limit = L"PT0S";
  bool hidden = true;
};

// The Task Scheduler objects of one call. Each step works on what the earlier steps acquired;
// the object releases every interface it holds when destroyed, before COM is uninitialised.
class TaskSchedulerSession {
 public:
  virtual ~TaskSchedulerSession() = default;

  // The local service with four empty values (no server, user, domain or password).
  virtual HResult connect() = 0;
  // The root task folder, "\".
  virtual HResult open_root_folder() = 0;
  virtual HResult new_definition() = 0;
  // False when the definition's registration info (or settings, principal) cannot be read.
  virtual bool set_registration_info(const std::wstring& author, const std::wstring& description) = 0;
  virtual bool set_settings(const RestoreTaskSettings& settings) = 0;
  virtual HResult open_triggers() = 0;
  virtual HResult create_logon_trigger() = 0;
  // False when the new trigger does not offer the logon-trigger interface.
  virtual bool configure_logon_trigger(const std::wstring& id, bool enabled, const std::wstring& user) = 0;
  virtual HResult open_actions() = 0;
  virtual HResult create_exec_action() = 0;
  virtual HResult query_exec_action() = 0;
  virtual void set_exec_action(const std::wstring& path, const std::wstring& arguments) = 0;
  // An empty user id leaves the principal's user as it is (the caller's identity).
  virtual bool set_principal(std::int32_t logon_type, std::int32_t run_level, const std::wstring& user_id) = 0;
  // Registers the definition in the root folder with no user and no password.
  virtual HResult register_definition(const std::wstring& name, std::int32_t flags, std::int32_t logon_type,
                                      const std::wstring& security_descriptor) = 0;
  virtual HResult delete_task(const std::wstring& name) = 0;
};

// The process-wide calls around a session.
class RestoreTaskSystem {
 public:
  enum class SessionText : std::uint8_t { user_name, domain_name };

  virtual ~RestoreTaskSystem() = default;

  virtual std::uint32_t active_console_session() = 0;
  // Whether the process's token is LocalSystem's. Its user names say nothing reliable: in the
  // SAM-compatible form LocalSystem is the machine account ("DOMAIN\PC$").
  virtual bool is_local_system() = 0;
  // None when the query fails.
  virtual std::optional<std::wstring> query_session_text(std::uint32_t session_id, SessionText which) = 0;
  // The process's own user in the SAM-compatible form ("DOMAIN\user"); empty when unknown.
  virtual std::wstring sam_compatible_user_name() = 0;
  // The process's own bare user name; empty when unknown.
  virtual std::wstring process_user_name() = 0;
  // The full path of the running executable; none when it cannot be read whole.
  virtual std::optional<std::wstring> executable_path() = 0;

  virtual HResult initialize_com() = 0;
  virtual void uninitialize_com() = 0;
  // The task service object; null with hr set on failure.
  virtual std::unique_ptr<TaskSchedulerSession> create_session(HResult& hr) = 0;

  // One line of the helper's log at a logging-module severity (1 debug ... 5 fatal).
  virtual void log(int severity, const std::string& line) = 0;
};

}  // namespace display_helper
