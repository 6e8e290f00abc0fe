/*
 * Stands in for DXGI and Direct3D 11 device creation and holds callers to some of the real
 * argument rules. FakeD3D11 makes a factory over its adapter list and, in create_device, a
 * FakeD3D11Device on one of those adapters; the device then makes textures and answers the thread
 * priority and removal calls. Device and texture requests are recorded before their outcome is
 * returned, refused ones included, and public result fields make chosen calls fail on demand.
 * After remove() with a failing reason the registered events are signalled and CreateTexture2D
 * fails.
 */
#include "capture_helper/testing/fake_d3d11.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace capture_helper::testing {
namespace {

using Microsoft::WRL::ComPtr;

constexpr UINT kMaxTexture2DDimension = 16384;  // D3D11_REQ_TEXTURE2D_U_OR_V_DIMENSION

// The texture rules CreateTexture2D enforces that a shared capture texture can run into.
bool valid_texture(const D3D11_TEXTURE2D_DESC& desc) {
  const UINT misc = desc.MiscFlags;
  const bool shared = (misc & D3D11_RESOURCE_MISC_SHARED) != 0;
  const bool keyed = (misc & D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX) != 0;
  const bool nt_handle = (misc & D3D11_RESOURCE_MISC_SHARED_NTHANDLE) != 0;
  if (desc.Width == 0 || desc.Height == 0 || desc.Width > kMaxTexture2DDimension ||
      desc.Height > kMaxTexture2DDimension || desc.ArraySize == 0 || desc.SampleDesc.Count == 0) {
    return false;
  }
  // Default usage gives the CPU no access.
  if (desc.Usage == D3D11_USAGE_DEFAULT && desc.CPUAccessFlags != 0) {
    return false;
  }
  // SHARED and SHARED_KEYEDMUTEX exclude each other; an NT handle needs one of them.
  if ((shared && keyed) || (nt_handle && !shared && !keyed)) {
    return false;
  }
  // Only 2D, non-mipmapped textures of default usage are shared.
  if ((shared || keyed) && (desc.MipLevels != 1 || desc.Usage != D3D11_USAGE_DEFAULT)) {
    // MipLevels 0 asks for the full chain, so a shared texture has to say 1.
    return false;
  }
  return true;
}

}  // namespace

// One record for the whole process, made on first use, so it does not depend on the order of
// static initialisation.
UnexpectedCalls& unexpected_calls() {
  static UnexpectedCalls calls;
  return calls;
}

// ---- adapters and factory ----

HRESULT STDMETHODCALLTYPE FakeDxgiAdapter::QueryInterface(REFIID iid, void** object) {
  if (answer<IUnknown>(iid, this, object) || answer<IDXGIObject>(iid, this, object) ||
      answer<IDXGIAdapter>(iid, this, object) || answer<IDXGIAdapter1>(iid, this, object)) {
    return S_OK;
  }
  return no_interface(object);
}

HRESULT STDMETHODCALLTYPE FakeDxgiAdapter::GetDesc(DXGI_ADAPTER_DESC* desc) {
  DXGI_ADAPTER_DESC1 full{};
  const HRESULT hr = GetDesc1(&full);
  if (SUCCEEDED(hr)) {
    *desc = {};
    std::memcpy(desc->Description, full.Description, sizeof(desc->Description));
    desc->AdapterLuid = full.AdapterLuid;
  }
  return hr;
}

HRESULT STDMETHODCALLTYPE FakeDxgiAdapter::GetDesc1(DXGI_ADAPTER_DESC1* desc) {
  if (FAILED(desc_result)) {
    return desc_result;
  }
  *desc = {};
  // Copies at most 127 of the 128 characters; the zeroed desc supplies the terminator that copy
  // does not write.
  _description.copy(desc->Description, std::size(desc->Description) - 1);
  desc->AdapterLuid = _luid;
  return S_OK;
}

HRESULT STDMETHODCALLTYPE FakeDxgiFactory::QueryInterface(REFIID iid, void** object) {
  if (answer<IUnknown>(iid, this, object) || answer<IDXGIObject>(iid, this, object) ||
      answer<IDXGIFactory>(iid, this, object) || answer<IDXGIFactory1>(iid, this, object)) {
    return S_OK;
  }
  return no_interface(object);
}

HRESULT STDMETHODCALLTYPE FakeDxgiFactory::EnumAdapters(UINT index, IDXGIAdapter** adapter) {
  IDXGIAdapter1* full = nullptr;
  const HRESULT hr = EnumAdapters1(index, &full);
  *adapter = full;
  return hr;
}

HRESULT STDMETHODCALLTYPE FakeDxgiFactory::EnumAdapters1(UINT index, IDXGIAdapter1** adapter) {
  if (adapter == nullptr) {
    return E_INVALIDARG;
  }
  if (index >= _adapters.size()) {
    *adapter = nullptr;
    return DXGI_ERROR_NOT_FOUND;
  }
  *adapter = ComPtr<IDXGIAdapter1>(_adapters[index]).Detach();
  return S_OK;
}

// ---- device ----

HRESULT STDMETHODCALLTYPE FakeD3D11Device::QueryInterface(REFIID iid, void** object) {
  if (object == nullptr) {
    return E_POINTER;
  }
  // The device has IUnknown through both its Direct3D and its DXGI base. COM identity needs the
  // same pointer for every IUnknown query, so the cast fixes which one is given.
  if (answer<IUnknown>(iid, static_cast<ID3D11Device*>(this), object) || answer<ID3D11Device>(iid, this, object) ||
      answer<IDXGIObject>(iid, this, object) || answer<IDXGIDevice>(iid, this, object)) {
    return S_OK;
  }
  if (_offers_device4 && (answer<ID3D11Device1>(iid, this, object) || answer<ID3D11Device2>(iid, this, object) ||
                          answer<ID3D11Device3>(iid, this, object) || answer<ID3D11Device4>(iid, this, object))) {
    return S_OK;
  }
  return no_interface(object);
}

FakeD3D11Device::~FakeD3D11Device() {
  for (const auto& [cookie, event] : _removed_event_handles) {
    CloseHandle(event);
  }
}

HRESULT STDMETHODCALLTYPE FakeD3D11Device::RegisterDeviceRemovedEvent(HANDLE event, DWORD* cookie) {
  if (event == nullptr || cookie == nullptr) {
    return E_INVALIDARG;
  }
  // The duplicate refers to the same event, so the caller may close its own handle while
  // registered. The device owns the duplicate and closes it on unregistering or destruction.
  HANDLE own = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), event, GetCurrentProcess(), &own, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    return E_INVALIDARG;
  }
  // Held over both the insertion and the check below: remove() takes the same lock, so a removal
  // either finds this handle or is seen by the check. removed_reason() therefore has to be
  // callable with _mutex held.
  std::lock_guard lock(_mutex);
  *cookie = _next_cookie++;
  _removed_event_handles[*cookie] = own;
  // A device already gone tells so at once.
  if (FAILED(removed_reason())) {
    SetEvent(own);
  }
  return S_OK;
}

void STDMETHODCALLTYPE FakeD3D11Device::UnregisterDeviceRemoved(DWORD cookie) {
  std::lock_guard lock(_mutex);
  if (const auto found = _removed_event_handles.find(cookie); found != _removed_event_handles.end()) {
    CloseHandle(found->second);
    _removed_event_handles.erase(found);
  }
}

void FakeD3D11Device::remove(HRESULT reason) {
  std::lock_guard lock(_mutex);
  // Set before the events, so a thread woken by one finds the reason in place. The handles stay
  // registered until they are unregistered or the device goes.
  _removed_reason = reason;
  for (const auto& [cookie, event] : _removed_event_handles) {
    SetEvent(event);
  }
}

std::size_t FakeD3D11Device::removed_events() const {
  std::lock_guard lock(_mutex);
  return _removed_event_handles.size();
}

HRESULT STDMETHODCALLTYPE FakeD3D11Device::CreateTexture2D(const D3D11_TEXTURE2D_DESC* desc,
                                                           const D3D11_SUBRESOURCE_DATA*, ID3D11Texture2D** texture) {
  if (desc == nullptr) {
    return E_INVALIDARG;
  }
  {
    std::lock_guard lock(_mutex);
    _texture_requests.push_back(*desc);
  }
  // Removal is tested ahead of the description, so a removed device gives this answer for a bad
  // description too.
  if (FAILED(removed_reason())) {
    return DXGI_ERROR_DEVICE_REMOVED;
  }
  if (!valid_texture(*desc)) {
    return E_INVALIDARG;
  }
  if (texture == nullptr) {
    return S_FALSE;  // the documented answer to a validation-only call
  }
  auto made = make_fake<FakeTexture>(*this, *desc);
  if (made->keyed()) {
    std::lock_guard lock(_mutex);
    _shared_texture = made.Get();
  }
  *texture = made.Detach();
  return S_OK;
}

void STDMETHODCALLTYPE FakeD3D11Device::GetImmediateContext(ID3D11DeviceContext** context) {
  *context = &_context;
  // The context is a member of the device, not a separate allocation; this is the reference the
  // caller releases.
  _context.AddRef();
}

HRESULT STDMETHODCALLTYPE FakeD3D11Device::GetAdapter(IDXGIAdapter** adapter) {
  *adapter = ComPtr<IDXGIAdapter>(_adapter).Detach();
  return S_OK;
}

HRESULT STDMETHODCALLTYPE FakeD3D11Device::SetGPUThreadPriority(INT priority) {
  // The range comes first: 8 gives E_INVALIDARG even with a failure set, and neither case changes
  // the stored priority.
  if (priority < -7 || priority > 7) {
    return E_INVALIDARG;
  }
  if (FAILED(gpu_thread_priority_result)) {
    return gpu_thread_priority_result;
  }
  std::lock_guard lock(_mutex);
  _gpu_thread_priority = priority;
  return S_OK;
}

// A priority never set reads as 0 here, while gpu_thread_priority() returns none and so tells the
// two apart.
HRESULT STDMETHODCALLTYPE FakeD3D11Device::GetGPUThreadPriority(INT* priority) {
  std::lock_guard lock(_mutex);
  *priority = _gpu_thread_priority.value_or(0);
  return S_OK;
}

std::vector<D3D11_TEXTURE2D_DESC> FakeD3D11Device::texture_requests() const {
  std::lock_guard lock(_mutex);
  return _texture_requests;
}

std::optional<INT> FakeD3D11Device::gpu_thread_priority() const {
  std::lock_guard lock(_mutex);
  return _gpu_thread_priority;
}

ComPtr<FakeTexture> FakeD3D11Device::shared_texture() const {
  std::lock_guard lock(_mutex);
  return _shared_texture;
}

void FakeD3D11Device::texture_gone(FakeTexture* texture) {
  std::lock_guard lock(_mutex);
  // A newer keyed texture may have taken the slot: if A is made, then B, the end of A must leave B
  // in place.
  if (_shared_texture == texture) {
    _shared_texture = nullptr;
  }
}

// ---- D3D11CreateDevice ----

FakeD3D11::FakeD3D11() { adapters.push_back(make_fake<FakeDxgiAdapter>(LUID{0x1a2b, 0}, L"Stand-in adapter")); }

HRESULT FakeD3D11::create_factory(IDXGIFactory1** factory) {
  if (FAILED(factory_result)) {
    return factory_result;
  }
  *factory = make_fake<FakeDxgiFactory>(adapters).Detach();
  return S_OK;
}

HRESULT FakeD3D11::create_device(IDXGIAdapter* adapter, D3D_DRIVER_TYPE driver_type, UINT flags,
                                 const D3D_FEATURE_LEVEL* levels, UINT level_count, ID3D11Device** device,
                                 D3D_FEATURE_LEVEL* level, ID3D11DeviceContext** context) {
  const std::vector<D3D_FEATURE_LEVEL> asked(levels, levels + (levels == nullptr ? 0 : level_count));
  HRESULT result = S_OK;
  ComPtr<FakeDxgiAdapter> on;
  // An adapter goes with D3D_DRIVER_TYPE_UNKNOWN, and no adapter with some other type. An adapter
  // with HARDWARE, or null with UNKNOWN, makes the two sides differ and is refused.
  if ((adapter != nullptr) != (driver_type == D3D_DRIVER_TYPE_UNKNOWN)) {
    result = E_INVALIDARG;
  } else if (adapter != nullptr) {
    for (const auto& known : adapters) {
      if (static_cast<IDXGIAdapter*>(known.Get()) == adapter) {
        on = known;
      }
    }
    result = on ? S_OK : E_INVALIDARG;
  } else if (driver_type != D3D_DRIVER_TYPE_HARDWARE || adapters.empty()) {
    result = DXGI_ERROR_UNSUPPORTED;
  } else {
    on = adapters.front();
  }
  // Applies only to requests that are valid so far, so argument errors keep their own code.
  if (SUCCEEDED(result) && FAILED(device_result)) {
    result = device_result;
  }
  D3D_FEATURE_LEVEL chosen = D3D_FEATURE_LEVEL_11_0;
  if (SUCCEEDED(result)) {
    // The highest level the stand-in adapter offers is 11_1.
    const auto supported = std::find_if(asked.begin(), asked.end(),
                                        [](D3D_FEATURE_LEVEL wanted) { return wanted <= D3D_FEATURE_LEVEL_11_1; });
    // The caller's order decides: 12_0, 11_1, 11_0 gives 11_1, but 11_0, 11_1 gives 11_0. An empty
    // list keeps 11_0, and a list of higher levels alone fails.
    if (!asked.empty() && supported == asked.end()) {
      result = E_INVALIDARG;
    } else if (!asked.empty()) {
      chosen = *supported;
    }
  }
  {
    std::lock_guard lock(_mutex);
    _device_requests.push_back({adapter, driver_type, flags, asked, result});
  }
  if (FAILED(result)) {
    return result;
  }
  auto made = make_fake<FakeD3D11Device>(on, chosen, flags, offers_device4);
  // Copied once: changing the setting on FakeD3D11 later does not reach a device already made.
  made->gpu_thread_priority_result = gpu_thread_priority_result;
  if (level != nullptr) {
    *level = chosen;
  }
  if (context != nullptr) {
    made->GetImmediateContext(context);
  }
  if (device != nullptr) {
    *device = ComPtr<ID3D11Device>(static_cast<ID3D11Device*>(made.Get())).Detach();
  }
  std::lock_guard lock(_mutex);
  // Keeps the device alive after the client releases it, until another takes its place; it is set
  // even when the caller passed null for both outputs.
  _last_device = made;
  return S_OK;
}

std::vector<FakeD3D11::DeviceRequest> FakeD3D11::device_requests() const {
  std::lock_guard lock(_mutex);
  return _device_requests;
}

ComPtr<FakeD3D11Device> FakeD3D11::last_device() const {
  std::lock_guard lock(_mutex);
  return _last_device;
}

}  // namespace capture_helper::testing
