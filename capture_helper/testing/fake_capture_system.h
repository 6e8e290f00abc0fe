#pragma once

// Windows.Graphics.Capture of one machine, at the ABI: the activation factories of the capture item
// interop, the free-threaded frame pool statics and ApiInformation, the Direct3D interop, and every
// pool it made (fake_frame_pool.h).

#include "capture_helper/testing/fake_frame_pool.h"

#include <string>
#include <vector>

namespace capture_helper::testing {

// Windows.Graphics.Capture of one machine: its activation factories, the Direct3D interop, and
// every pool it made.
class FakeCaptureSystem {
 public:
  HRESULT activation_factory(const wchar_t* class_name, REFIID iid, void** factory);
  HRESULT create_winrt_device(IDXGIDevice* device, IInspectable** winrt_device);

  [[nodiscard]] Microsoft::WRL::ComPtr<FakeFramePool> pool() const;    // the last made
  [[nodiscard]] Microsoft::WRL::ComPtr<FakeCaptureItem> item() const;  // the last made
  [[nodiscard]] int pools_created() const;
  [[nodiscard]] std::vector<std::wstring> api_queries() const;

  // The callbacks of the pieces the factories hand out.
  Microsoft::WRL::ComPtr<FakeFramePool> make_pool(wgc::IDirect3DDevice* device, FakeFramePool::Shape shape,
                                                  HRESULT& result);
  HRESULT make_item(HMONITOR monitor, wgc::IGraphicsCaptureItem** item);
  bool property_present(const std::wstring& type, const std::wstring& property);

  CaptureSystemTraits traits;
  // What CreateDirect3D11DeviceFromDXGIDevice answers when it fails.
  HRESULT winrt_device_result = S_OK;

 private:
  mutable std::mutex _mutex;
  std::vector<Microsoft::WRL::ComPtr<FakeFramePool>> _pools;
  Microsoft::WRL::ComPtr<FakeCaptureItem> _item;
  std::vector<std::wstring> _api_queries;
  int _item_attempts = 0;
};

}  // namespace capture_helper::testing
