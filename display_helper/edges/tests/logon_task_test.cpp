/*
 * Runs create_restore_task and delete_restore_tasks against a fake system and checks three
 * results: the task left in the fake scheduler, the log lines, and whether COM was released in
 * step with its initialisation. Creation picks a user, walks the session's steps in order and
 * registers the definition; each test changes the identity or makes one step fail and follows the
 * effect. The fake scheduler applies its own refusals, so a wrong account or flag shows up as a
 * failed registration. Tables cover the user choice, the failing steps and the outcomes of
 * deletion.
 */
#include "display_helper/edges/logon_task_logic.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "display_helper/edges/testing/fake_task_scheduler.h"

namespace display_helper {
namespace {

using testing::FakeRestoreTaskSystem;
using testing::kAccessDenied;
using testing::LoggedLine;
constexpr HResult kOk = 0;
// COM gives this when the thread was already initialised with another threading model. It is a
// failure, so no uninitialise is owed for it.
constexpr HResult kChangedMode = static_cast<HResult>(0x80010106);

// Lines are compared whole, severity and text, so a change of wording in the logic has to be made
// here as well.
const LoggedLine kAttempt{2, "Attempting to create scheduled task 'OstriloDisplayRestore'..."};
const LoggedLine kSystemWarning{3, "Resolved session identity is SYSTEM; skipping per-user task registration"};
const LoggedLine kSkipped{
    2, "No interactive user available; skipping scheduled task creation (will retry when user logs in)."};
const LoggedLine kCreated{2, "Successfully created scheduled task 'OstriloDisplayRestore'"};

bool registered(const FakeRestoreTaskSystem& sys) { return sys.scheduler.tasks.contains(kRestoreTaskName); }
// Throws when the task is missing, so tests assert registered() before they call it.
const testing::RegisteredTask& task(const FakeRestoreTaskSystem& sys) {
  return sys.scheduler.tasks.at(kRestoreTaskName);
}

TEST(RestoreTaskCreate, RegistersTheLogonTaskForTheConsoleUser) {
  FakeRestoreTaskSystem sys;
  // Differs from the fake's default of 1, so the checks below show that the active console session
  // was really asked for.
  sys.console_session = 4;
  ASSERT_TRUE(create_restore_task(sys));

  EXPECT_EQ(sys.queried_sessions.front(), 4U);
  ASSERT_TRUE(registered(sys));
  const auto& definition = task(sys).definition;
  EXPECT_EQ(definition.author, L"Tolvane Display Helper");
  EXPECT_EQ(definition.description, L"Automatically restores display settings after reboot");
  ASSERT_TRUE(definition.settings);
  EXPECT_TRUE(definition.settings->start_when_available);
  EXPECT_FALSE(definition.settings->disallow_start_if_on_batteries);
  EXPECT_FALSE(definition.settings->stop_if_going_on_batteries);
  // PT0S is a zero duration, which Task Scheduler takes as no time limit.
  EXPECT_EQ(definition.settings->execution_time_limit, L"PT0S");
  EXPECT_TRUE(definition.settings->hidden);
  EXPECT_EQ(definition.trigger_id, L"TolvaneDisplayHelperLogonTrigger");
  EXPECT_EQ(definition.trigger_enabled, true);
  EXPECT_EQ(definition.trigger_user, L"HOME\\alice");
  EXPECT_EQ(definition.exec_path, L"C:\\Program Files\\Tolvane\\tolvane_display_helper.exe");
  EXPECT_EQ(definition.exec_arguments, L"--restore");
  // Logon type 3 is the interactive token, so the task needs no stored password, and run level 0
  // asks for no elevation.
  EXPECT_EQ(definition.principal_logon_type, 3);
  EXPECT_EQ(definition.principal_run_level, 0);
  // Create (2) and update (4) together, so registering works whether or not the task already
  // exists.
  EXPECT_EQ(task(sys).flags, 6);
  EXPECT_EQ(task(sys).logon_type, 3);
  EXPECT_EQ(task(sys).security_descriptor, L"");
  // A user-mode helper names no principal: the task is the caller's own.
  EXPECT_EQ(definition.principal_user, L"");
  EXPECT_EQ(sys.scheduler.logon_session_of(kRestoreTaskName, L"HOME\\alice", 4), 4U);
  EXPECT_EQ(sys.lines, (std::vector<LoggedLine>{kAttempt, kCreated}));
  // One initialise must be matched by one uninitialise, and the session has to be destroyed before
  // it, because COM objects must not be released after COM has been shut down.
  EXPECT_EQ(sys.com_inits, 1);
  EXPECT_EQ(sys.com_uninits, 1);
  EXPECT_TRUE(sys.released_before_uninitialize);
}

// The fake caller is now LocalSystem, which may register a task for another user. The definition
// must name that user as principal as well as in the trigger, since the trigger alone does not
// decide who the task runs as.
TEST(RestoreTaskCreate, AsLocalSystemTheTaskRunsInTheConsoleUsersSession) {
  FakeRestoreTaskSystem sys;
  sys.run_as_local_system();
  sys.console_session = 2;
  ASSERT_TRUE(create_restore_task(sys));
  ASSERT_TRUE(registered(sys));
  EXPECT_EQ(task(sys).definition.principal_user, L"HOME\\alice");
  EXPECT_EQ(task(sys).definition.trigger_user, L"HOME\\alice");
  EXPECT_FALSE(task(sys).runs_as_local_system);
  // Without a principal user the task would run as its caller, SYSTEM, in session 0.
  EXPECT_EQ(sys.scheduler.logon_session_of(kRestoreTaskName, L"HOME\\alice", 2), 2U);
}

// LocalSystem's SAM-compatible name is the machine account: the scheduler cannot map it on a
// workgroup machine, and on a domain nobody logs on as it. Only the token tells LocalSystem apart.
TEST(RestoreTaskCreate, AsLocalSystemWithNobodyAtTheConsoleItSkipsWithoutTryingTheMachineAccount) {
  for (const std::wstring machine : {L"WORKGROUP\\PC$", L"CORP\\PC$"}) {
    FakeRestoreTaskSystem sys;
    sys.run_as_local_system(machine);
    // Makes the domain machine account one the scheduler can map. Registering it would then
    // succeed, so the skip has to come from the LocalSystem check and not from a refusal.
    sys.scheduler.accounts.insert(L"CORP\\PC$");
    sys.console_session = kNoSession;
    EXPECT_TRUE(create_restore_task(sys));
    EXPECT_FALSE(registered(sys));
    EXPECT_EQ(sys.lines, (std::vector<LoggedLine>{kAttempt, kSystemWarning, kSkipped}));
  }
}

// The stand-in refuses what Task Scheduler refuses, so the paths above are held to it.
TEST(FakeTaskScheduler, RefusesWhatTaskSchedulerRefuses) {
  // The refusals are provoked one at a time, in an order that keeps an earlier check from hiding
  // the one meant. Flags 6 pass the store check in both states, so those calls reach the later
  // checks.
  FakeRestoreTaskSystem sys;
  testing::TaskDefinition definition;
  definition.exec_path = L"C:\\x.exe";
  definition.has_logon_trigger = true;

  definition.trigger_user = L"WORKGROUP\\PC$";
  EXPECT_EQ(sys.scheduler.register_task(L"t", definition, 6, 3, L""), testing::kNoneMapped);
  definition.trigger_user = L"HOME\\alice";
  definition.principal_user = L"HOME\\bob";
  // Bob has to be a known account here, or the answer would be that the name maps to nothing
  // instead of access denied.
  sys.scheduler.accounts.insert(L"HOME\\bob");
  EXPECT_EQ(sys.scheduler.register_task(L"t", definition, 6, 3, L""), kAccessDenied);
  definition.principal_user.clear();
  // Nothing has been registered yet, so update alone finds no task. Create alone then succeeds
  // once and is refused the second time.
  EXPECT_EQ(sys.scheduler.register_task(L"t", definition, testing::kTaskUpdate, 3, L""), testing::kFileNotFound);
  EXPECT_EQ(sys.scheduler.register_task(L"t", definition, testing::kTaskCreate, 3, L""), kOk);
  EXPECT_EQ(sys.scheduler.register_task(L"t", definition, testing::kTaskCreate, 3, L""), testing::kAlreadyExists);
  definition.exec_path.reset();
  EXPECT_EQ(sys.scheduler.register_task(L"u", definition, 6, 3, L""), testing::kMissingNode);
  EXPECT_EQ(sys.scheduler.delete_task(L"t"), kOk);
  // Compares with the constant the logic itself uses, which ties its idea of a missing task to the
  // code the fake returns.
  EXPECT_EQ(sys.scheduler.delete_task(L"t"), kTaskNotFound);
}

// A failed configure step leaves the trigger without a user, which the fake treats as a trigger
// for any user's logon. Creation accepts that and still registers.
TEST(RestoreTaskCreate, TriggerWithoutLogonInterfaceStillRegisters) {
  FakeRestoreTaskSystem sys;
  sys.failures["configure_logon_trigger"] = static_cast<HResult>(0x80004002);
  EXPECT_TRUE(create_restore_task(sys));
  ASSERT_TRUE(registered(sys));
  EXPECT_FALSE(task(sys).definition.trigger_user);
}

TEST(RestoreTaskCreate, UnreadableInfoSettingsAndPrincipalAreIgnored) {
  FakeRestoreTaskSystem sys;
  // These three steps are optional to the logic. The keys must match the names that the fake
  // session passes to step(), or nothing fails.
  sys.failures = {{"registration_info", kAccessDenied}, {"settings", kAccessDenied}, {"principal", kAccessDenied}};
  EXPECT_TRUE(create_restore_task(sys));
  EXPECT_TRUE(registered(sys));
}

// The session fields describe the user at the console and the two names the process's own
// identity. The expected user comes from the console session first, then the SAM name, then the
// plain name.
struct UserRow {
  const char* name;
  bool local_system;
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
  FakeRestoreTaskSystem sys;
  // Comes before the assignments below because it also sets both process names, which the row then
  // replaces with its own.
  if (row.local_system) {
    sys.run_as_local_system();
  }
  sys.console_session = row.console_session;
  sys.session_user = row.session_user;
  sys.session_domain = row.session_domain;
  sys.sam_name = row.sam_name;
  sys.plain_name = row.plain_name;
  // Makes each name of the row known to the scheduler, so that a skipped task comes from the user
  // choice and not from an unmapped account.
  for (const auto* user : {&row.sam_name, &row.plain_name, &row.expected_trigger_user}) {
    if (!user->empty()) {
      sys.scheduler.accounts.insert(*user);
    }
  }
  if (!row.local_system) {
    // Keeps the fake's caller in line with the names the process reports, with the same preference
    // for the SAM name.
    sys.scheduler.caller.name = row.sam_name.empty() ? row.plain_name : row.sam_name;
  }

  EXPECT_TRUE(create_restore_task(sys));
  // COM is released on the skipping path too.
  EXPECT_EQ(sys.com_uninits, 1);
  if (row.expected_trigger_user.empty()) {
    EXPECT_FALSE(registered(sys));
    std::vector<LoggedLine> expected{kAttempt};
    if (row.expect_system_warning) {
      expected.push_back(kSystemWarning);
    }
    expected.push_back(kSkipped);
    EXPECT_EQ(sys.lines, expected);
    EXPECT_TRUE(sys.released_before_uninitialize);
  } else {
    ASSERT_TRUE(registered(sys));
    EXPECT_EQ(task(sys).definition.trigger_user, row.expected_trigger_user);
  }
}

// An empty domain and a failed domain query both give the bare "alice". An empty session user
// counts as nobody, so the process's name is used, unless that process is LocalSystem, where the
// task is skipped. SYSTEM is matched without regard to case but as a whole name, so "HOME\SYSTEMS"
// is an ordinary user. With no name at all the task is skipped without the SYSTEM warning.
INSTANTIATE_TEST_SUITE_P(
    Identities, RestoreTaskUserTest,
    ::testing::Values(
        UserRow{"domain_user", false, 1, L"alice", L"HOME", L"HOME\\alice", L"alice", L"HOME\\alice", false},
        UserRow{"user_without_domain", false, 1, L"alice", L"", L"HOME\\alice", L"alice", L"alice", false},
        UserRow{"domain_query_fails", false, 1, L"alice", std::nullopt, L"HOME\\alice", L"alice", L"alice", false},
        UserRow{"no_session_uses_sam_name", false, kNoSession, L"alice", L"HOME", L"WORK\\bob", L"bob", L"WORK\\bob",
                false},
        UserRow{"empty_session_user_uses_sam", false, 1, L"", L"HOME", L"WORK\\bob", L"bob", L"WORK\\bob", false},
        UserRow{"plain_name_last", false, 1, std::nullopt, std::nullopt, L"", L"bob", L"bob", false},
        UserRow{"system_token_without_console_user_skips", true, kNoSession, std::nullopt, std::nullopt,
                L"WORKGROUP\\PC$", L"SYSTEM", L"", true},
        UserRow{"system_token_with_empty_session_user_skips", true, 1, L"", L"HOME", L"WORKGROUP\\PC$", L"SYSTEM", L"",
                true},
        UserRow{"system_token_with_console_user_registers", true, 1, L"alice", L"HOME", L"WORKGROUP\\PC$", L"SYSTEM",
                L"HOME\\alice", false},
        UserRow{"system_name_skips", false, kNoSession, std::nullopt, std::nullopt, L"NT AUTHORITY\\SYSTEM", L"SYSTEM",
                L"", true},
        UserRow{"system_name_lower_case_skips", false, kNoSession, std::nullopt, std::nullopt, L"nt authority\\system",
                L"x", L"", true},
        UserRow{"bare_system_name_skips", false, kNoSession, std::nullopt, std::nullopt, L"", L"System", L"", true},
        UserRow{"nobody_skips", false, kNoSession, std::nullopt, std::nullopt, L"", L"", L"", false},
        UserRow{"system_lookalike_registers", false, kNoSession, std::nullopt, std::nullopt, L"HOME\\SYSTEMS", L"",
                L"HOME\\SYSTEMS", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RestoreTaskCreate, NoSessionIdIsNeverQueried) {
  FakeRestoreTaskSystem sys;
  // This value means that nobody has a console session, so there is no id to look a user up with.
  sys.console_session = kNoSession;
  EXPECT_TRUE(create_restore_task(sys));
  EXPECT_TRUE(sys.queried_sessions.empty());
}

// Makes one step of the scheduler conversation fail; an empty step leaves every call succeeding.
void fail_step(FakeRestoreTaskSystem& sys, const std::string& step, HResult hr) {
  // The names "com", "create" and "exe" belong to the system around the session and are set
  // directly; "exe" has no HRESULT and ignores hr. Other names go to the session's failure map,
  // where a misspelt step would make nothing fail.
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

// The whole error text is compared, including whether the code carries a 0x prefix, which differs
// between the steps.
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
  FakeRestoreTaskSystem sys;
  fail_step(sys, row.failing_step, row.hr);
  EXPECT_FALSE(create_restore_task(sys));
  ASSERT_FALSE(sys.lines.empty());
  EXPECT_EQ(sys.lines.back(), (LoggedLine{4, row.expected_error}));
  EXPECT_FALSE(registered(sys));
  // A failed initialise must not be followed by an uninitialise. Each later failure needs exactly
  // one, after the session is gone.
  EXPECT_EQ(sys.com_uninits, row.expect_uninitialize ? 1 : 0);
  EXPECT_TRUE(sys.released_before_uninitialize);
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

TEST(RestoreTaskCreate, AccountTheSchedulerCannotMapIsAFailure) {
  FakeRestoreTaskSystem sys;
  // The name with its domain is what creation registers, so removing that entry is enough even
  // though the bare "alice" is still known.
  sys.scheduler.accounts.erase(L"HOME\\alice");
  EXPECT_FALSE(create_restore_task(sys));
  EXPECT_EQ(sys.lines.back(), (LoggedLine{4, "Failed to register scheduled task: 80070534"}));
}

TEST(RestoreTaskCreate, AlreadyInitialisedComIsStillBalanced) {
  FakeRestoreTaskSystem sys;
  // S_FALSE means COM was already initialised on the thread. It is a success that still counts, so
  // it needs its own uninitialise.
  sys.com_result = 1;  // S_FALSE
  EXPECT_TRUE(create_restore_task(sys));
  EXPECT_EQ(sys.com_uninits, 1);
}

// An empty failing_step means that each call succeeds. The last log line tells the outcome:
// severity 2 for removed, 1 for a task that was not there, 4 for a failure.
struct DeleteRow {
  const char* name;
  bool task_exists;
  std::string failing_step;
  HResult hr;
  LoggedLine expected_last;
  bool expect_delete_call;
  int expected_uninits;
};

class RestoreTaskDeleteTest : public ::testing::TestWithParam<DeleteRow> {};

TEST_P(RestoreTaskDeleteTest, DeletesAndReportsTheOutcome) {
  const auto& row = GetParam();
  FakeRestoreTaskSystem sys;
  if (row.task_exists) {
    // The existing task is made by the real creation path. Its lines, calls and uninitialise count
    // are then cleared, so that the checks see only the deletion.
    ASSERT_TRUE(create_restore_task(sys));
    sys.lines.clear();
    sys.calls.clear();
    sys.com_uninits = 0;
  }
  // Set only after the creation above, which would otherwise fail at the same step.
  fail_step(sys, row.failing_step, row.hr);
  delete_restore_tasks(sys);
  ASSERT_EQ(sys.lines.size(), 2U);
  EXPECT_EQ(sys.lines.front(), (LoggedLine{2, "Attempting to delete restore helper scheduled tasks"}));
  EXPECT_EQ(sys.lines.back(), row.expected_last);
  // A step is recorded even when it fails, so the denied row still counts one call. Failures
  // before the root folder is open must never reach the deletion.
  EXPECT_EQ(std::count(sys.calls.begin(), sys.calls.end(), "delete_task"), row.expect_delete_call ? 1 : 0);
  // The task must survive each outcome except a successful removal, which is the one with severity
  // 2.
  EXPECT_EQ(registered(sys), row.task_exists && row.expected_last.severity != 2);
  EXPECT_EQ(sys.com_uninits, row.expected_uninits);
  EXPECT_TRUE(sys.released_before_uninitialize);
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, RestoreTaskDeleteTest,
    ::testing::Values(
        DeleteRow{"removed", true, "", kOk, {2, "Removed scheduled task 'OstriloDisplayRestore'"}, true, 1},
        DeleteRow{"not_found", false, "", kOk, {1, "Scheduled task 'OstriloDisplayRestore' not found"}, true, 1},
        DeleteRow{"denied",
                  true,
                  "delete_task",
                  kAccessDenied,
                  {4, "Failed to delete scheduled task 'OstriloDisplayRestore': 0x80070005"},
                  true,
                  1},
        DeleteRow{"com",
                  true,
                  "com",
                  kChangedMode,
                  {4, "Failed to initialize COM for Task Scheduler deletion: 0x80010106"},
                  false,
                  0},
        DeleteRow{"service",
                  true,
                  "create",
                  kAccessDenied,
                  {4, "Failed to create Task Scheduler service instance for deletion: 0x80070005"},
                  false,
                  1},
        DeleteRow{"connect",
                  true,
                  "connect",
                  kAccessDenied,
                  {4, "Failed to connect to Task Scheduler service for deletion: 0x80070005"},
                  false,
                  1},
        DeleteRow{"folder",
                  true,
                  "open_root_folder",
                  kAccessDenied,
                  {4, "Failed to get root task folder for deletion: 80070005"},
                  false,
                  1}),
    [](const auto& info) { return std::string(info.param.name); });

// The result has no 0x prefix, so lines that show one add it themselves. A negative HRESULT is
// written as its 32-bit unsigned value: -1 gives ffffffff.
TEST(RestoreTaskHex, WritesUnsignedLowerCaseWithoutLeadingZeros) {
  EXPECT_EQ(hresult_hex(static_cast<HResult>(0x8007000E)), "8007000e");
  EXPECT_EQ(hresult_hex(1), "1");
  EXPECT_EQ(hresult_hex(-1), "ffffffff");
}

}  // namespace
}  // namespace display_helper
