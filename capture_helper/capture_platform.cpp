/*
 * Forwards each request to the matching system call and hands its HRESULT back unchanged, adding a
 * failure code of its own only where a lookup or a string comes back null. It holds no state, so
 * one shared object serves all callers.
 */
#include "capture_helper/capture_platform.h"

#include "capture_helper/unique_hstring.h"

#include <roapi.h>

namespace capture_helper {
namespace {

// d3d11.dll exports it, but the toolchain's import library does not, and Wine does not export it
// at all: looked up at run time so the program still loads there.
using CreateDirect3D11DeviceFromDxgiDeviceFn = HRESULT(WINAPI*)(IDXGIDevice*, IInspectable**);

class WindowsCapturePlatform final : public CapturePlatform {
 public:
  HRESULT create_dxgi_factory(IDXGIFactory1** factory) override {
    return CreateDXGIFactory1(__uuidof(IDXGIFactory1), reinterpret_cast<void**>(factory));
  }

  HRESULT create_device(IDXGIAdapter* adapter, D3D_DRIVER_TYPE driver_type, UINT flags, const D3D_FEATURE_LEVEL* levels,
                        UINT level_count, ID3D11Device** device, D3D_FEATURE_LEVEL* level,
                        ID3D11DeviceContext** context) override {
    return D3D11CreateDevice(adapter, driver_type, nullptr, flags, levels, level_count, D3D11_SDK_VERSION, device,
                             level, context);
  }

  HRESULT create_winrt_device(IDXGIDevice* device, IInspectable** winrt_device) override {
    // GetModuleHandleW neither loads the library nor adds a reference, so there is nothing to free
    // afterwards.
    HMODULE d3d11 = GetModuleHandleW(L"d3d11.dll");
    auto create = d3d11 == nullptr ? nullptr
                                   : reinterpret_cast<CreateDirect3D11DeviceFromDxgiDeviceFn>(reinterpret_cast<void*>(
                                         GetProcAddress(d3d11, "CreateDirect3D11DeviceFromDXGIDevice")));
    // A missing export becomes an ordinary failed HRESULT, so callers need no separate case for
    // it.
    return create == nullptr ? HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND) : create(device, winrt_device);
  }

  HRESULT activation_factory(const wchar_t* class_name, REFIID iid, void** factory) override {
    // The string must stay alive until the factory call returns, hence the named local.
    // RoGetActivationFactory also needs the Windows Runtime initialised on the calling thread.
    const UniqueHstring name(class_name);
    return name.get() == nullptr ? E_OUTOFMEMORY : RoGetActivationFactory(name.get(), iid, factory);
  }
};

}  // namespace

// Built on the first call, which C++ makes thread-safe, and kept until static destruction, so
// callers may hold the reference.
CapturePlatform& windows_capture_platform() {
  static WindowsCapturePlatform platform;
  return platform;
}

}  // namespace capture_helper
