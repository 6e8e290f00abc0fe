/*
 * Wraps the Task Scheduler 2.0 COM interfaces as the session that the logon task logic drives. The
 * factory creates the service object, and each later step stores the interface it obtained in a
 * member for the following steps to use. Steps dereference those members mostly without checking,
 * so callers must keep the order connect, folder, definition, then triggers and actions, and stop
 * at the first failed HRESULT. COM has to be initialised on the thread before the factory runs and
 * stay so until the session is destroyed.
 */
#include "display_helper/edges/task_scheduler_win.h"

#include <windows.h>
#include <oleauto.h>
#include <taskschd.h>
#include <wrl/client.h>

#include <string>

#include "win32/owners.h"

namespace display_helper {
namespace {

using Microsoft::WRL::ComPtr;

// E_OUTOFMEMORY, reported when the string for a required name could not be allocated.
constexpr HResult kOutOfMemory = static_cast<HResult>(0x8007000E);
constexpr HResult kNullResult = static_cast<HResult>(0x80004003);  // E_POINTER

// A call that reports success but hands back no object is a failure for the steps after it.
template <typename T>
HResult missing(HResult hr, const ComPtr<T>& result) {
  // S_OK with a null pointer turns into 80004003, so the caller's failure check stops before a
  // later step dereferences it. A code that already failed passes through unchanged.
  return SUCCEEDED(hr) && !result ? kNullResult : hr;
}

// The length is passed explicitly, so empty text still yields a valid zero-length BSTR, and a null
// result means that allocation failed.
win32::UniqueBstr make_bstr(const std::wstring& text) {
  return win32::UniqueBstr(SysAllocStringLen(text.data(), static_cast<UINT>(text.size())));
}

class ComTaskSchedulerSession final : public TaskSchedulerSession {
 public:
  // Takes over the caller's reference; the factory passes only a non-null service, which connect
  // and the later steps rely on.
  explicit ComTaskSchedulerSession(ComPtr<ITaskService> service) : service_(std::move(service)) {}

  HResult connect() override {
    const win32::UniqueVariant server, user, domain, password;
    // Connect takes its VARIANTs by value, hence the dereferences; the wrappers keep ownership and
    // must outlive the call.
    return service_->Connect(*server.get(), *user.get(), *domain.get(), *password.get());
  }

  HResult open_root_folder() override {
    const auto root = make_bstr(L"\\");
    if (!root) return kOutOfMemory;
    // ReleaseAndGetAddressOf drops an interface held from an earlier call before the slot is
    // overwritten, so repeating a step leaks nothing. The other acquiring steps do the same.
    return missing(service_->GetFolder(root.get(), folder_.ReleaseAndGetAddressOf()), folder_);
  }

  HResult new_definition() override {
    // The definition exists only in memory until register_definition stores it, so abandoning the
    // session after this leaves no task behind.
    const HResult hr = service_->NewTask(0, definition_.ReleaseAndGetAddressOf());
    return missing(hr, definition_);
  }

  bool set_registration_info(const std::wstring& author, const std::wstring& description) override {
    ComPtr<IRegistrationInfo> info;
    // The info object is part of the definition, so values put here are registered with it even
    // though this pointer is released on return.
    if (FAILED(definition_->get_RegistrationInfo(&info)) || !info) return false;
    const auto author_text = make_bstr(author);
    const auto description_text = make_bstr(description);
    info->put_Author(author_text.get());
    info->put_Description(description_text.get());
    return true;
  }

  bool set_settings(const RestoreTaskSettings& settings) override {
    ComPtr<ITaskSettings> task_settings;
    if (FAILED(definition_->get_Settings(&task_settings)) || !task_settings) return false;
    const auto limit = make_bstr(settings.execution_time_limit);
    // COM booleans are not C++ ones: VARIANT_TRUE is -1, so each flag is mapped explicitly instead
    // of being converted from 1.
    task_settings->put_StartWhenAvailable(settings.start_when_available ? VARIANT_TRUE : VARIANT_FALSE);
    task_settings->put_DisallowStartIfOnBatteries(settings.disallow_start_if_on_batteries ? VARIANT_TRUE
                                                                                          : VARIANT_FALSE);
    task_settings->put_StopIfGoingOnBatteries(settings.stop_if_going_on_batteries ? VARIANT_TRUE : VARIANT_FALSE);
    task_settings->put_ExecutionTimeLimit(limit.get());
    task_settings->put_Hidden(settings.hidden ? VARIANT_TRUE : VARIANT_FALSE);
    return true;
  }

  HResult open_triggers() override {
    return missing(definition_->get_Triggers(triggers_.ReleaseAndGetAddressOf()), triggers_);
  }

  HResult create_logon_trigger() override {
    // Create both makes the trigger and adds it to the definition's collection; trigger_ is kept
    // only to configure it.
    return missing(triggers_->Create(TASK_TRIGGER_LOGON, trigger_.ReleaseAndGetAddressOf()), trigger_);
  }

  // The logon trigger's own property (UserId) is reached through the trigger's dual interface by
  // name, as scripts do, so no interface id beyond ITrigger is needed; a trigger whose dispatch
  // does not know the name is not a logon trigger and stays as created.
  bool configure_logon_trigger(const std::wstring& id, bool enabled, const std::wstring& user) override {
    if (!trigger_) return false;
    // GetIDsOfNames takes a pointer to non-const characters, so the name lives in a mutable local
    // string.
    std::wstring name = L"UserId";
    LPOLESTR names[] = {name.data()};
    DISPID user_id = DISPID_UNKNOWN;
    // The lookup precedes the put calls, so a false return leaves the trigger's id and enabled
    // state unmodified.
    if (FAILED(trigger_->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &user_id))) return false;

    const auto id_text = make_bstr(id);
    trigger_->put_Id(id_text.get());
    trigger_->put_Enabled(enabled ? VARIANT_TRUE : VARIANT_FALSE);

    win32::UniqueVariant value;
    value.get()->vt = VT_BSTR;
    // release() hands the string to the variant; keeping it in the BSTR owner as well would free
    // it twice.
    value.get()->bstrVal = make_bstr(user).release();
    // IDispatch requires the new value of a property put to be a named argument with this id. It
    // therefore counts in both cArgs and cNamedArgs, though there is just one argument.
    DISPID named_put = DISPID_PROPERTYPUT;
    DISPPARAMS parameters{};
    parameters.rgvarg = value.get();
    parameters.cArgs = 1;
    parameters.rgdispidNamedArgs = &named_put;
    parameters.cNamedArgs = 1;
    trigger_->Invoke(user_id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYPUT, &parameters, nullptr, nullptr,
                     nullptr);
    return true;
  }

  HResult open_actions() override {
    return missing(definition_->get_Actions(actions_.ReleaseAndGetAddressOf()), actions_);
  }

  HResult create_exec_action() override {
    return missing(actions_->Create(TASK_ACTION_EXEC, action_.ReleaseAndGetAddressOf()), action_);
  }

  // Asks the created action for IExecAction, since path and arguments are not part of the general
  // IAction interface.
  HResult query_exec_action() override { return missing(action_.As(&exec_action_), exec_action_); }

  void set_exec_action(const std::wstring& path, const std::wstring& arguments) override {
    const auto path_text = make_bstr(path);
    const auto arguments_text = make_bstr(arguments);
    // The path is its own property, separate from the arguments, so an executable path with spaces
    // needs no quoting to tell the two apart.
    exec_action_->put_Path(path_text.get());
    exec_action_->put_Arguments(arguments_text.get());
  }

  bool set_principal(std::int32_t logon_type, std::int32_t run_level, const std::wstring& user_id) override {
    ComPtr<IPrincipal> principal;
    if (FAILED(definition_->get_Principal(&principal)) || !principal) return false;
    // Writing an empty id would replace the principal's existing user, so the property is left
    // alone.
    if (!user_id.empty()) {
      const auto user = make_bstr(user_id);
      principal->put_UserId(user.get());
    }
    principal->put_LogonType(static_cast<TASK_LOGON_TYPE>(logon_type));
    principal->put_RunLevel(static_cast<TASK_RUNLEVEL_TYPE>(run_level));
    return true;
  }

  HResult register_definition(const std::wstring& name, std::int32_t flags, std::int32_t logon_type,
                              const std::wstring& security_descriptor) override {
    const auto name_text = make_bstr(name);
    if (!name_text) return kOutOfMemory;
    // Left empty, these pass no account or password with the registration; the user comes from the
    // principal and the logon type.
    const win32::UniqueVariant user, password;
    win32::UniqueVariant sddl;
    sddl.get()->vt = VT_BSTR;
    // The variant becomes the owner of the string, and RegisterTaskDefinition receives only a
    // shallow copy of the variant.
    sddl.get()->bstrVal = make_bstr(security_descriptor).release();
    ComPtr<IRegisteredTask> registered;
    // The returned task object is not needed: releasing it on return does not unregister the task.
    return folder_->RegisterTaskDefinition(name_text.get(), definition_.Get(), flags, *user.get(), *password.get(),
                                           static_cast<TASK_LOGON_TYPE>(logon_type), *sddl.get(), &registered);
  }

  HResult delete_task(const std::wstring& name) override {
    const auto name_text = make_bstr(name);
    if (!name_text) return kOutOfMemory;
    // Looks the name up in the root folder, so open_root_folder must have succeeded; no definition
    // is needed.
    return folder_->DeleteTask(name_text.get(), 0);
  }

 private:
  // Released in reverse order of acquisition when the session goes.
  ComPtr<ITaskService> service_;
  ComPtr<ITaskFolder> folder_;
  ComPtr<ITaskDefinition> definition_;
  ComPtr<ITriggerCollection> triggers_;
  ComPtr<ITrigger> trigger_;
  ComPtr<IActionCollection> actions_;
  ComPtr<IAction> action_;
  // A second interface of the object behind action_, holding its own reference to it.
  ComPtr<IExecAction> exec_action_;
};

}  // namespace

std::unique_ptr<TaskSchedulerSession> create_com_task_session(HResult& hr) {
  ComPtr<ITaskService> service;
  hr = CoCreateInstance(CLSID_TaskScheduler, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskService,
                        reinterpret_cast<void**>(service.GetAddressOf()));
  // On the failure path hr carries the reason. Should creation succeed without an object, hr stays
  // a success code, so callers must test the returned pointer.
  if (FAILED(hr) || !service) {
    return nullptr;
  }
  // Moving the pointer transfers the single reference to the session without an extra AddRef and
  // Release.
  return std::make_unique<ComTaskSchedulerSession>(std::move(service));
}

}  // namespace display_helper
