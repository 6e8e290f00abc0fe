/*
 * Exercises the Task Scheduler session wrapper against a live scheduler through COM, not a mock.
 * The fixture brackets each of its tests with COM initialisation and a clean-up of the probe task,
 * and its static helpers open a session, register a probe and read a task's stored XML.
 * Registration goes through the wrapper while the read-back uses raw interfaces, so a mistake in
 * the wrapper cannot hide itself in the check. Calls on a session follow a fixed order: connect,
 * open the root folder, start a definition, fill in its parts, then register or delete. The
 * session user test stands apart and needs no COM.
 */
#include "display_helper/edges/task_scheduler_win.h"

#include <windows.h>
#include <objbase.h>
#include <taskschd.h>
#include <wrl/client.h>

#include <gtest/gtest.h>

#include <string>

#include "display_helper/edges/logon_task.h"
#include "display_helper/edges/logon_task_logic.h"
#include "win32/owners.h"

namespace display_helper {
namespace {

using Microsoft::WRL::ComPtr;

// Test processes run side by side against one task store: each probes a name of its own.
const std::wstring& probe_task() {
  // Built once per process, so registration, read-back and TearDown all refer to the same task.
  static const std::wstring name = L"TolvaneEdgesProbeTask" + std::to_wstring(GetCurrentProcessId());
  return name;
}
constexpr wchar_t kProbePath[] = L"C:\\Program Files\\Tolvane Probe\\tolvane_display_helper.exe";

// Test messages are narrow streams, so wide text is reduced to ASCII for them. Each code unit from
// 0x80 up becomes one '?', which keeps the length equal to the input.
std::string to_narrow(const std::wstring& text) {
  std::string out;
  for (const wchar_t ch : text) out.push_back(ch < 0x80 ? static_cast<char>(ch) : '?');
  return out;
}

// Tests that touch the scheduler derive from this, because COM must be initialised on the calling
// thread before a session or interface is created.
class TaskSchedulerComTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // S_FALSE, meaning COM was already initialised on this thread, also passes and must be
    // balanced by CoUninitialize like S_OK. A failure here ends SetUp with com_ still false.
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    com_ = true;
  }
  // Runs even after a fatal failure in SetUp or the test body, hence the com_ check:
  // CoUninitialize may only balance an initialisation that succeeded.
  void TearDown() override {
    if (com_) {
      // A failed run must not leave its probe behind for the next one.
      HResult hr = 0;
      // The session is scoped to this if statement, so its interfaces are released before
      // CoUninitialize below. Widening its scope would release them after COM is gone.
      if (auto session = create_com_task_session(hr);
          session && SUCCEEDED(session->connect()) && SUCCEEDED(session->open_root_folder())) {
        // The result is ignored, since a test that cleaned up after itself leaves nothing to
        // delete.
        session->delete_task(probe_task());
      }
      CoUninitialize();
    }
  }

  // What the scheduler itself holds for a task, read through a connection of its own.
  static HRESULT read_task_xml(const std::wstring& name, std::wstring& text) {
    ComPtr<ITaskService> service;
    HRESULT hr = CoCreateInstance(CLSID_TaskScheduler, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskService,
                                  reinterpret_cast<void**>(service.GetAddressOf()));
    if (FAILED(hr)) return hr;
    // Empty variants for server, user, domain and password select the local machine and the
    // caller's own credentials.
    const win32::UniqueVariant empty1, empty2, empty3, empty4;
    if (FAILED(hr = service->Connect(*empty1.get(), *empty2.get(), *empty3.get(), *empty4.get()))) return hr;
    const win32::UniqueBstr root(SysAllocString(L"\\"));
    ComPtr<ITaskFolder> folder;
    if (FAILED(hr = service->GetFolder(root.get(), &folder))) return hr;
    const win32::UniqueBstr task_name(SysAllocString(name.c_str()));
    ComPtr<IRegisteredTask> task;
    if (FAILED(hr = folder->GetTask(task_name.get(), &task))) return hr;
    win32::UniqueBstr xml;
    if (FAILED(hr = task->get_Xml(xml.put()))) return hr;
    text = xml ? xml.get() : L"";
    return S_OK;
  }

  // Uses EXPECT because ASSERT needs a function returning void. A failed connect or folder open is
  // therefore recorded as a test failure while the session is still returned; null means creation
  // itself failed.
  static std::unique_ptr<TaskSchedulerSession> open_root() {
    HResult hr = 0;
    auto session = create_com_task_session(hr);
    EXPECT_TRUE(session) << std::hex << hr;
    if (!session) return nullptr;
    EXPECT_EQ(session->connect(), S_OK);
    EXPECT_EQ(session->open_root_folder(), S_OK);
    return session;
  }

  // The parts of the restore task that this scheduler can build: everything but the trigger.
  static HResult register_probe(const std::wstring& arguments,
                                const std::wstring& description = kRestoreTaskDescription) {
    auto session = open_root();
    if (!session) return E_FAIL;
    if (const HResult hr = session->new_definition(); FAILED(hr)) return hr;
    session->set_registration_info(kRestoreTaskAuthor, description);
    session->set_settings(RestoreTaskSettings{});
    if (const HResult hr = session->open_actions(); FAILED(hr)) return hr;
    if (const HResult hr = session->create_exec_action(); FAILED(hr)) return hr;
    // The exec action is created first, then queried for its exec interface, and only after that
    // are path and arguments set on it.
    if (const HResult hr = session->query_exec_action(); FAILED(hr)) return hr;
    session->set_exec_action(kProbePath, arguments);
    return session->register_definition(probe_task(), kTaskCreateOrUpdate, kTaskLogonInteractiveToken, L"");
  }

  // True once SetUp has initialised COM, which is what TearDown has to undo.
  bool com_ = false;
};

TEST_F(TaskSchedulerComTest, RegistersReplacesReadsBackAndDeletesATask) {
  ASSERT_EQ(register_probe(L"--restore"), S_OK);
  std::wstring xml;
  ASSERT_EQ(read_task_xml(probe_task(), xml), S_OK);
  // This scheduler keeps no exec details, so the action is only seen to exist.
  for (const wchar_t* part : {L"<Author>Tolvane Display Helper</Author>",
                              L"<Description>Automatically restores display settings after reboot</Description>",
                              L"<StartWhenAvailable>true</StartWhenAvailable>",
                              L"<DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>",
                              L"<StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>", L"<Hidden>true</Hidden>",
                              L"<ExecutionTimeLimit>PT0S</ExecutionTimeLimit>", L"<Exec"}) {
    EXPECT_NE(xml.find(part), std::wstring::npos) << to_narrow(part) << " in " << to_narrow(xml);
  }

  // Create-or-update replaces the existing task of that name.
  ASSERT_EQ(register_probe(L"--restore", L"Second registration"), S_OK);
  // Reading the new description back proves the second registration took effect, which its S_OK
  // alone would not show.
  ASSERT_EQ(read_task_xml(probe_task(), xml), S_OK);
  EXPECT_NE(xml.find(L"<Description>Second registration</Description>"), std::wstring::npos) << to_narrow(xml);

  auto session = open_root();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->delete_task(probe_task()), S_OK);
  // The second delete pins the error code for an absent task, and the read after it confirms the
  // absence through the independent connection.
  EXPECT_EQ(session->delete_task(probe_task()), kTaskNotFound);
  EXPECT_EQ(read_task_xml(probe_task(), xml), kTaskNotFound);
}

// Checks the setters and the trigger collection without registering anything, so no task is left
// in the store.
TEST_F(TaskSchedulerComTest, DefinitionObjectsAreReachable) {
  auto session = open_root();
  ASSERT_TRUE(session);
  ASSERT_EQ(session->new_definition(), S_OK);
  EXPECT_TRUE(session->set_registration_info(kRestoreTaskAuthor, kRestoreTaskDescription));
  EXPECT_TRUE(session->set_settings(RestoreTaskSettings{}));
  EXPECT_TRUE(session->set_principal(kTaskLogonInteractiveToken, kTaskRunLevelLua, L""));
  EXPECT_EQ(session->open_triggers(), S_OK);
}

TEST(SessionUser, NoSessionGivesNothingAndTheConsoleSessionHasAUser) {
  EXPECT_EQ(query_session_user(kNoSession), L"");
  const std::wstring user = query_session_user(WTSGetActiveConsoleSessionId());
  EXPECT_FALSE(user.empty());
  EXPECT_NE(user.front(), L'\\');
  EXPECT_NE(user.back(), L'\\');
}

// Registers under the real restore task name, because delete_restore_tasks() takes no name to
// redirect it to the probe.
TEST_F(TaskSchedulerComTest, DeleteRestoreTasksRemovesTheRegisteredTaskAndToleratesItsAbsence) {
  {
    // The inner block releases this session before the entry point opens and closes its own COM
    // scope.
    auto session = open_root();
    ASSERT_TRUE(session);
    ASSERT_EQ(session->new_definition(), S_OK);
    ASSERT_EQ(session->open_actions(), S_OK);
    ASSERT_EQ(session->create_exec_action(), S_OK);
    ASSERT_EQ(session->query_exec_action(), S_OK);
    session->set_exec_action(kProbePath, kRestoreArguments);
    ASSERT_EQ(session->register_definition(kRestoreTaskName, kTaskCreateOrUpdate, kTaskLogonInteractiveToken, L""),
              S_OK);
  }
  // The entry point runs its own COM scope on top of the test's; both balance.
  delete_restore_tasks();
  std::wstring xml;
  EXPECT_EQ(read_task_xml(kRestoreTaskName, xml), kTaskNotFound);
  delete_restore_tasks();
  EXPECT_EQ(read_task_xml(kRestoreTaskName, xml), kTaskNotFound);
}

}  // namespace
}  // namespace display_helper
