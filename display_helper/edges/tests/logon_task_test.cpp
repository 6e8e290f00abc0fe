#include "display_helper/edges/logon_task_logic.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace display_helper {
namespace {

constexpr HResult kOk = 0;
constexpr HResult kAccessDenied = static_cast<HResult>(0x80070005);
constexpr HResult kChangedMode = static_cast<HResult>(0x80010106);

// What a fake session was asked to write, shared with the test after the session is gone.
struct Recorded {
  std::vector<std::string> calls;
  std::optional<std::wstring> author, description, trigger_id, trigger_user, exec_path, exec_arguments;
  std::optional<RestoreTaskSettings> settings;
  std::optional<bool> trigger_enabled;
  std::optional<std::int32_t> principal_logon_type, principal_run_level;
  std::optional<std::wstring> registered_name, registered_sddl, deleted_name;
  std::optional<std::int32_t> registered_flags, registered_logon_type;
  bool released_before_uninitialize = true;
  bool session_alive = false;
};

class FakeSession : public TaskSchedulerSession {
 public:
  FakeSession(Recorded& rec, std::map<std::string, HResult> failures) : rec_(rec), failures_(std::move(failures)) {
    rec_.session_alive = true;
  }
  ~FakeSession() override { rec_.session_alive = false; }

  HResult connect() override { return step("connect"); }
  HResult open_root_folder() override { return step("open_root_folder"); }
  HResult new_definition() override { return step("new_definition"); }
  bool set_registration_info(const std::wstring& author, const std::wstring& description) override {
    if (hresult_failed(step("registration_info"))) return false;
    rec_.author = author;
    rec_.description = description;
    return true;
  }
  bool set_settings(const RestoreTaskSettings& settings) override {
    if (hresult_failed(step("settings"))) return false;
    rec_.settings = settings;
    return true;
  }
  HResult open_triggers() override { return step("open_triggers"); }
  HResult create_logon_trigger() override { return step("create_logon_trigger"); }
  bool configure_logon_trigger(const std::wstring& id, bool enabled, const std::wstring& user) override {
    if (hresult_failed(step("configure_logon_trigger"))) return false;
    rec_.trigger_id = id;
    rec_.trigger_enabled = enabled;
    rec_.trigger_user = user;
    return true;
  }
  HResult open_actions() override { return step("open_actions"); }
  HResult create_exec_action() override { return step("create_exec_action"); }
  HResult query_exec_action() override { return step("query_exec_action"); }
  void set_exec_action(const std::wstring& path, const std::wstring& arguments) override {
    step("set_exec_action");
    rec_.exec_path = path;
    rec_.exec_arguments = arguments;
  }
  bool set_principal(std::int32_t logon_type, std::int32_t run_level) override {
    if (hresult_failed(step("principal"))) return false;
    rec_.principal_logon_type = logon_type;
    rec_.principal_run_level = run_level;
    return true;
  }
  HResult register_definition(const std::wstring& name, std::int32_t flags, std::int32_t logon_type,
                              const std::wstring& sddl) override {
    const HResult hr = step("register");
    if (!hresult_failed(hr)) {
      rec_.registered_name = name;
      rec_.registered_flags = flags;
      rec_.registered_logon_type = logon_type;
      rec_.registered_sddl = sddl;
    }
    return hr;
  }
  HResult delete_task(const std::wstring& name) override {
    rec_.deleted_name = name;
    return step("delete_task");
  }

 private:
  HResult step(const std::string& name) {
    rec_.calls.push_back(name);
    const auto found = failures_.find(name);
    return found == failures_.end() ? kOk : found->second;
  }

  Recorded& rec_;
  std::map<std::string, HResult> failures_;
};

struct LoggedLine {
  int severity;
  std::string text;
  bool operator==(const LoggedLine&) const = default;
};

std::ostream& operator<<(std::ostream& out, const LoggedLine& line) {
  return out << line.severity << ": " << line.text;
}

class FakeSystem : public RestoreTaskSystem {
 public:
  std::uint32_t active_console_session() override { return console_session; }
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
    if (rec.session_alive) rec.released_before_uninitialize = false;
  }
  std::unique_ptr<TaskSchedulerSession> create_session(HResult& hr) override {
    hr = create_result;
    if (hresult_failed(create_result)) return nullptr;
    return std::make_unique<FakeSession>(rec, failures);
  }
  void log(int severity, const std::string& line) override { lines.push_back({severity, line}); }

  std::uint32_t console_session = 1;
  std::optional<std::wstring> session_user = L"alice";
  std::optional<std::wstring> session_domain = L"HOME";
  std::wstring sam_name = L"HOME\\service";
  std::wstring plain_name = L"service";
  std::optional<std::wstring> exe_path = L"C:\\Program Files\\Tolvane\\tolvane_display_helper.exe";
  HResult com_result = kOk;
  HResult create_result = kOk;
  std::map<std::string, HResult> failures;

  Recorded rec;
  std::vector<std::uint32_t> queried_sessions;
  std::vector<LoggedLine> lines;
  int com_inits = 0;
  int com_uninits = 0;
};

const LoggedLine kAttempt{2, "Attempting to create scheduled task 'OstriloDisplayRestore'..."};
const LoggedLine kSkipped{
    2, "No interactive user available; skipping scheduled task creation (will retry when user logs in)."};

TEST(RestoreTaskCreate, RegistersTheLogonTaskForTheConsoleUser) {
  FakeSystem sys;
  sys.console_session = 4;
  ASSERT_TRUE(create_restore_task(sys));

  const auto& rec = sys.rec;
  EXPECT_EQ(sys.queried_sessions.front(), 4U);
  EXPECT_EQ(rec.author, L"Tolvane Display Helper");
  EXPECT_EQ(rec.description, L"Automatically restores display settings after reboot");
  ASSERT_TRUE(rec.settings);
  EXPECT_TRUE(rec.settings->start_when_available);
  EXPECT_FALSE(rec.settings->disallow_start_if_on_batteries);
  EXPECT_FALSE(rec.settings->stop_if_going_on_batteries);
  EXPECT_EQ(rec.settings->execution_time_limit, L"PT0S");
  EXPECT_TRUE(rec.settings->hidden);
  EXPECT_EQ(rec.trigger_id, L"TolvaneDisplayHelperLogonTrigger");
  EXPECT_EQ(rec.trigger_enabled, true);
  EXPECT_EQ(rec.trigger_user, L"HOME\\alice");
  EXPECT_EQ(rec.exec_path, L"C:\\Program Files\\Tolvane\\tolvane_display_helper.exe");
  EXPECT_EQ(rec.exec_arguments, L"--restore");
  EXPECT_EQ(rec.principal_logon_type, 3);
  EXPECT_EQ(rec.principal_run_level, 0);
  EXPECT_EQ(rec.registered_name, L"OstriloDisplayRestore");
  EXPECT_EQ(rec.registered_flags, 6);
  EXPECT_EQ(rec.registered_logon_type, 3);
  EXPECT_EQ(rec.registered_sddl, L"");
  const std::vector<LoggedLine> expected{kAttempt, {2, "Successfully created scheduled task 'OstriloDisplayRestore'"}};
  EXPECT_EQ(sys.lines, expected);
  EXPECT_EQ(sys.com_inits, 1);
  EXPECT_EQ(sys.com_uninits, 1);
  EXPECT_TRUE(rec.released_before_uninitialize);
}

TEST(RestoreTaskCreate, TriggerWithoutLogonInterfaceStillRegisters) {
  FakeSystem sys;
  sys.failures["configure_logon_trigger"] = static_cast<HResult>(0x80004002);
  EXPECT_TRUE(create_restore_task(sys));
  EXPECT_TRUE(sys.rec.registered_name);
  EXPECT_FALSE(sys.rec.trigger_user);
}

TEST(RestoreTaskCreate, UnreadableInfoSettingsAndPrincipalAreIgnored) {
  FakeSystem sys;
  sys.failures = {{"registration_info", kAccessDenied}, {"settings", kAccessDenied}, {"principal", kAccessDenied}};
  EXPECT_TRUE(create_restore_task(sys));
  EXPECT_TRUE(sys.rec.registered_name);
}

struct UserRow {
  const char* name;
  std::uint32_t console_session;
  std::optional<std::wstring> session_user;
  std::optional<std::wstring> session_domain;
  std::wstring sam_name;
  std::wstring plain_name;
  std::wstring expected_trigger_user;  // empty: skipped
  bool expect_system_warning;
};

class RestoreTaskUserTest : public ::testing::TestWithParam<UserRow> {};

TEST_P(RestoreTaskUserTest, ResolvesTheTriggerUserOrSkips) {
  const auto& row = GetParam();
  FakeSystem sys;
  sys.console_session = row.console_session;
  sys.session_user = row.session_user;
  sys.session_domain = row.session_domain;
  sys.sam_name = row.sam_name;
  sys.plain_name = row.plain_name;

  EXPECT_TRUE(create_restore_task(sys));
  EXPECT_EQ(sys.com_uninits, 1);
  if (row.expected_trigger_user.empty()) {
    EXPECT_FALSE(sys.rec.registered_name);
    std::vector<LoggedLine> expected{kAttempt};
    if (row.expect_system_warning) {
      expected.push_back({3, "Resolved session identity is SYSTEM; skipping per-user task registration"});
    }
    expected.push_back(kSkipped);
    EXPECT_EQ(sys.lines, expected);
    EXPECT_TRUE(sys.rec.released_before_uninitialize);
  } else {
    EXPECT_EQ(sys.rec.trigger_user, row.expected_trigger_user);
    EXPECT_TRUE(sys.rec.registered_name);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Identities, RestoreTaskUserTest,
    ::testing::Values(
        UserRow{"domain_user", 1, L"alice", L"HOME", L"X\\y", L"y", L"HOME\\alice", false},
        UserRow{"user_without_domain", 1, L"alice", L"", L"X\\y", L"y", L"alice", false},
        UserRow{"domain_query_fails", 1, L"alice", std::nullopt, L"X\\y", L"y", L"alice", false},
        UserRow{"no_session_uses_sam_name", kNoSession, L"alice", L"HOME", L"WORK\\bob", L"bob", L"WORK\\bob", false},
        UserRow{"empty_session_user_uses_sam", 1, L"", L"HOME", L"WORK\\bob", L"bob", L"WORK\\bob", false},
        UserRow{"plain_name_last", 1, std::nullopt, std::nullopt, L"", L"bob", L"bob", false},
        UserRow{"system_sam_skips", kNoSession, std::nullopt, std::nullopt, L"NT AUTHORITY\\SYSTEM", L"SYSTEM", L"",
                true},
        UserRow{"system_lower_case_skips", kNoSession, std::nullopt, std::nullopt, L"nt authority\\system", L"x", L"",
                true},
        UserRow{"bare_system_skips", kNoSession, std::nullopt, std::nullopt, L"", L"System", L"", true},
        UserRow{"nobody_skips", kNoSession, std::nullopt, std::nullopt, L"", L"", L"", false},
        UserRow{"system_lookalike_registers", kNoSession, std::nullopt, std::nullopt, L"HOME\\SYSTEMS", L"",
                L"HOME\\SYSTEMS", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RestoreTaskCreate, NoSessionIdIsNeverQueried) {
  FakeSystem sys;
  sys.console_session = kNoSession;
  EXPECT_TRUE(create_restore_task(sys));
  EXPECT_TRUE(sys.queried_sessions.empty());
}

// Makes one step of the scheduler conversation fail; an empty step leaves every call succeeding.
void fail_step(FakeSystem& sys, const std::string& step, HResult hr) {
  if (step == "com") {
    sys.com_result = hr;
  } else if (step == "create") {
    sys.create_result = hr;
  } else if (step == "exe") {
    sys.exe_path = std::nullopt;
  } else if (!step.empty()) {
    sys.failures[step] = hr;
  }
}

struct FailureRow {
  const char* name;
  std::string failing_step;  // "com", "create" or a session step
  HResult hr;
  std::string expected_error;
  bool expect_uninitialize;
};

class RestoreTaskCreateFailureTest : public ::testing::TestWithParam<FailureRow> {};

TEST_P(RestoreTaskCreateFailureTest, ReportsFalseWithTheErrorLine) {
  const auto& row = GetParam();
  FakeSystem sys;
  fail_step(sys, row.failing_step, row.hr);
  EXPECT_FALSE(create_restore_task(sys));
  ASSERT_FALSE(sys.lines.empty());
  EXPECT_EQ(sys.lines.back(), (LoggedLine{4, row.expected_error}));
  EXPECT_FALSE(sys.rec.registered_name);
  EXPECT_EQ(sys.com_uninits, row.expect_uninitialize ? 1 : 0);
  EXPECT_TRUE(sys.rec.released_before_uninitialize);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, RestoreTaskCreateFailureTest,
    ::testing::Values(
        FailureRow{"com", "com", kChangedMode, "Failed to initialize COM for Task Scheduler: 0x80010106", false},
        FailureRow{"service", "create", kAccessDenied, "Failed to create Task Scheduler service instance: 0x80070005",
                   true},
        FailureRow{"connect", "connect", kAccessDenied, "Failed to connect to Task Scheduler service: 0x80070005",
                   true},
        FailureRow{"folder", "open_root_folder", kAccessDenied, "Failed to get root task folder: 0x80070005", true},
        FailureRow{"definition", "new_definition", kAccessDenied, "Failed to create new task definition: 0x80070005",
                   true},
        FailureRow{"exe", "exe", kOk, "Failed to get current executable path", true},
        FailureRow{"triggers", "open_triggers", kAccessDenied, "Failed to get trigger collection: 80070005", true},
        FailureRow{"logon_trigger", "create_logon_trigger", static_cast<HResult>(0x80004001),
                   "Failed to create logon trigger: 80004001", true},
        FailureRow{"actions", "open_actions", kAccessDenied, "Failed to get action collection: 80070005", true},
        FailureRow{"exec_action", "create_exec_action", kAccessDenied, "Failed to create exec action: 80070005", true},
        FailureRow{"exec_interface", "query_exec_action", static_cast<HResult>(0x80004002),
                   "Failed to query IExecAction interface: 80004002", true},
        FailureRow{"register", "register", kAccessDenied, "Failed to register scheduled task: 80070005", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RestoreTaskCreate, AlreadyInitialisedComIsStillBalanced) {
  FakeSystem sys;
  sys.com_result = 1;  // S_FALSE
  EXPECT_TRUE(create_restore_task(sys));
  EXPECT_EQ(sys.com_uninits, 1);
}

struct DeleteRow {
  const char* name;
  std::string failing_step;
  HResult hr;
  LoggedLine expected_last;
  bool expect_delete_call;
  int expected_uninits;
};

class RestoreTaskDeleteTest : public ::testing::TestWithParam<DeleteRow> {};

TEST_P(RestoreTaskDeleteTest, DeletesAndReportsTheOutcome) {
  const auto& row = GetParam();
  FakeSystem sys;
  fail_step(sys, row.failing_step, row.hr);
  delete_restore_tasks(sys);
  ASSERT_EQ(sys.lines.size(), 2U);
  EXPECT_EQ(sys.lines.front(), (LoggedLine{2, "Attempting to delete restore helper scheduled tasks"}));
  EXPECT_EQ(sys.lines.back(), row.expected_last);
  EXPECT_EQ(sys.rec.deleted_name.has_value(), row.expect_delete_call);
  if (row.expect_delete_call) {
    EXPECT_EQ(sys.rec.deleted_name, L"OstriloDisplayRestore");
  }
  EXPECT_EQ(sys.com_uninits, row.expected_uninits);
  EXPECT_TRUE(sys.rec.released_before_uninitialize);
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, RestoreTaskDeleteTest,
    ::testing::Values(DeleteRow{"removed", "", kOk, {2, "Removed scheduled task 'OstriloDisplayRestore'"}, true, 1},
                      DeleteRow{"not_found",
                                "delete_task",
                                kTaskNotFound,
                                {1, "Scheduled task 'OstriloDisplayRestore' not found"},
                                true,
                                1},
                      DeleteRow{"denied",
                                "delete_task",
                                kAccessDenied,
                                {4, "Failed to delete scheduled task 'OstriloDisplayRestore': 0x80070005"},
                                true,
                                1},
                      DeleteRow{"com",
                                "com",
                                kChangedMode,
                                {4, "Failed to initialize COM for Task Scheduler deletion: 0x80010106"},
                                false,
                                0},
                      DeleteRow{"service",
                                "create",
                                kAccessDenied,
                                {4, "Failed to create Task Scheduler service instance for deletion: 0x80070005"},
                                false,
                                1},
                      DeleteRow{"connect",
                                "connect",
                                kAccessDenied,
                                {4, "Failed to connect to Task Scheduler service for deletion: 0x80070005"},
                                false,
                                1},
                      DeleteRow{"folder",
                                "open_root_folder",
                                kAccessDenied,
                                {4, "Failed to get root task folder for deletion: 80070005"},
                                false,
                                1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RestoreTaskHex, WritesUnsignedLowerCaseWithoutLeadingZeros) {
  EXPECT_EQ(hresult_hex(static_cast<HResult>(0x8007000E)), "8007000e");
  EXPECT_EQ(hresult_hex(1), "1");
  EXPECT_EQ(hresult_hex(-1), "ffffffff");
}

}  // namespace
}  // namespace display_helper
