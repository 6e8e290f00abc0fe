/*
 * Lets a test describe a machine as plain data and serves it through four entries of the platform
 * table. The installed lambdas read the fields when called, so data changed after install takes
 * effect. The DXGI side is a chain in which the factory makes adapters and adapters make outputs,
 * each referring back to the FakeDisplays object. That object must therefore stay in place and
 * outlive the table's use and whatever the chain handed out.
 */
#pragma once

// The GDI monitors and DXGI adapters of a fake machine, installed into a FakePlatformApi: monitor
// enumeration, GDI mode lists, and DXGI factories, adapters and outputs with their mode lists.

#include <windows.h>
#include <dxgi.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "display_settings/testing/fake_platform_api.h"

namespace velkor::testing {

// With info_fails set, the monitor is still enumerated but the query for its details fails.
struct FakeMonitor {
  HMONITOR handle;
  std::string device;  // szDevice, such as \\.\DISPLAY1
  RECT rect;
  bool info_fails = false;
};

// fields becomes dmFields, the mask that says which members are valid, so a mode can carry a value
// and yet not declare it.
struct FakeGdiMode {
  DWORD fields;
  DWORD width;
  DWORD height;
  DWORD frequency;
};

// count_error makes each mode-list request fail before the count or the buffer is touched.
// device_name must fit the 32 characters of DeviceName, including the terminator.
struct FakeDxgiOutputData {
  std::wstring device_name;
  HMONITOR monitor = nullptr;
  bool desc_fails = false;
  std::map<DXGI_FORMAT, std::vector<DXGI_MODE_DESC>> modes;
  HRESULT count_error = S_OK;
};

struct FakeDxgiAdapterData {
  LUID luid;
  std::vector<FakeDxgiOutputData> outputs;
  bool desc_fails = false;
  HRESULT outputs_error = S_OK;  // Returned by EnumOutputs for any index past the outputs.
};

// The refresh rate is a fraction, so 60000 over 1001 describes 59.94 Hz. Format and scanline order
// stay zero, meaning unknown and unspecified.
inline DXGI_MODE_DESC dxgiMode(UINT width, UINT height, UINT numerator, UINT denominator,
                               DXGI_MODE_SCALING scaling = DXGI_MODE_SCALING_UNSPECIFIED) {
  DXGI_MODE_DESC mode{};
  mode.Width = width;
  mode.Height = height;
  mode.RefreshRate = {numerator, denominator};
  mode.Scaling = scaling;
  return mode;
}

class FakeDisplays {
 public:
  std::vector<FakeMonitor> monitors;
  std::map<std::string, std::vector<FakeGdiMode>> gdi_modes;
  std::vector<FakeDxgiAdapterData> adapters;
  HRESULT factory_error = S_OK;
  HRESULT adapters_error = DXGI_ERROR_NOT_FOUND;  // Returned for any index past the adapters.

  int factories_created = 0;
  std::vector<std::string> listed;  // "adapter/output format" of every mode-list request with a buffer
  // Holds the index of every enumOutputs call across the adapters, including the one past the end.
  // Walking an adapter with two outputs to its end records 0, 1, 2.
  std::vector<UINT> outputs_asked;

  void install(FakePlatformApi& fake) {
    fake.api.enumDisplayMonitors = [this](HDC dc, LPCRECT clip, MONITORENUMPROC proc, LPARAM data) {
      EXPECT_EQ(dc, nullptr);
      EXPECT_EQ(clip, nullptr);
      for (const auto& monitor : monitors) {
        // The callback takes a non-const pointer, so it gets a copy and cannot alter the described
        // monitor.
        RECT rect = monitor.rect;
        if (!proc(monitor.handle, nullptr, &rect, data)) {
          break;
        }
      }
      return TRUE;
    };
    fake.api.getMonitorInfoA = [this](HMONITOR handle, MONITORINFO* info) {
      // The size is how the caller announces the larger structure; the cast below relies on it.
      EXPECT_EQ(info->cbSize, sizeof(MONITORINFOEXA));
      for (const auto& monitor : monitors) {
        if (monitor.handle == handle) {
          if (monitor.info_fails) {
            return FALSE;
          }
          auto* extended = reinterpret_cast<MONITORINFOEXA*>(info);
          extended->rcMonitor = monitor.rect;
          // Copies at most 31 characters and fills the rest of those 31 with zeros. The last byte
          // stays as the caller set it.
          std::strncpy(extended->szDevice, monitor.device.c_str(), sizeof(extended->szDevice) - 1);
          return TRUE;
        }
      }
      return FALSE;
    };
    fake.api.enumDisplaySettingsExA = [this](LPCSTR device, DWORD number, DEVMODEA* mode, DWORD flags) {
      EXPECT_EQ(flags, 0u);
      EXPECT_EQ(mode->dmSize, sizeof(DEVMODEA));
      // An unknown device gets an empty list, so its enumeration ends at mode number 0.
      const auto& list = gdi_modes[device];
      if (number >= list.size()) {
        return FALSE;
      }
      mode->dmFields = list[number].fields;
      mode->dmPelsWidth = list[number].width;
      mode->dmPelsHeight = list[number].height;
      mode->dmDisplayFrequency = list[number].frequency;
      return TRUE;
    };
    fake.api.createDxgiFactory1 = [this](std::unique_ptr<platform::DxgiFactory>& factory) {
      // Counted before the error check, so failed attempts are included.
      ++factories_created;
      if (FAILED(factory_error)) {
        return factory_error;
      }
      factory = std::make_unique<Factory>(*this);
      return S_OK;
    };
  }

 private:
  // Refers to an element of the adapter's outputs vector, so that vector must not grow or shrink
  // while an output is in use.
  class Output final : public platform::DxgiOutput {
   public:
    Output(FakeDisplays& machine, std::string name, FakeDxgiOutputData& data)
        : machine_(machine), name_(std::move(name)), data_(data) {}
    HRESULT getDesc(DXGI_OUTPUT_DESC& desc) override {
      if (data_.desc_fails) {
        return E_FAIL;
      }
      // Zeroing first also supplies the terminator, since the copy below writes only the
      // characters of the name.
      desc = {};
      std::copy(data_.device_name.begin(), data_.device_name.end(), desc.DeviceName);
      desc.Monitor = data_.monitor;
      return S_OK;
    }
    // Follows the two-step protocol of DXGI: a null buffer asks for the number of modes, a second
    // call fetches them. Only the second is recorded in listed. At most count modes are copied, so
    // a list of 3 with room for 2 yields 2 and sets count to 2.
    HRESULT getDisplayModeList(DXGI_FORMAT format, UINT flags, UINT& count, DXGI_MODE_DESC* modes) override {
      EXPECT_EQ(flags, static_cast<UINT>(DXGI_ENUM_MODES_INTERLACED | DXGI_ENUM_MODES_SCALING));
      if (FAILED(data_.count_error)) {
        return data_.count_error;
      }
      const auto& list = data_.modes[format];
      if (modes == nullptr) {
        count = static_cast<UINT>(list.size());
        return S_OK;
      }
      machine_.listed.push_back(name_ + " " + std::to_string(static_cast<int>(format)));
      count = std::min<UINT>(count, static_cast<UINT>(list.size()));
      std::copy(list.begin(), list.begin() + count, modes);
      return S_OK;
    }

   private:
    FakeDisplays& machine_;
    std::string name_;
    FakeDxgiOutputData& data_;
  };

  // Keeps an index rather than a reference and looks the data up on each call.
  class Adapter final : public platform::DxgiAdapter {
   public:
    Adapter(FakeDisplays& machine, UINT index) : machine_(machine), index_(index) {}
    HRESULT getDesc1(DXGI_ADAPTER_DESC1& desc) override {
      const auto& data = machine_.adapters[index_];
      if (data.desc_fails) {
        return E_FAIL;
      }
      desc = {};
      desc.AdapterLuid = data.luid;
      return S_OK;
    }
    HRESULT enumOutputs(UINT index, std::unique_ptr<platform::DxgiOutput>& output) override {
      machine_.outputs_asked.push_back(index);
      auto& data = machine_.adapters[index_];
      if (index >= data.outputs.size()) {
        // S_OK in outputs_error stands for the normal end of the list. Returning it as it is would
        // claim success without having set an output.
        return data.outputs_error == S_OK ? DXGI_ERROR_NOT_FOUND : data.outputs_error;
      }
      // The name joins both indices: the second output of adapter 0 is 0/1, and a request for
      // DXGI_FORMAT_R8G8B8A8_UNORM is then listed as "0/1 28".
      output =
          std::make_unique<Output>(machine_, std::to_string(index_) + "/" + std::to_string(index), data.outputs[index]);
      return S_OK;
    }

   private:
    FakeDisplays& machine_;
    UINT index_;
  };

  class Factory final : public platform::DxgiFactory {
   public:
    explicit Factory(FakeDisplays& machine) : machine_(machine) {}
    HRESULT enumAdapters1(UINT index, std::unique_ptr<platform::DxgiAdapter>& adapter) override {
      // With its default, adapters_error is the ordinary end of the walk; another code makes the
      // enumeration fail after the described adapters.
      if (index >= machine_.adapters.size()) {
        return machine_.adapters_error;
      }
      adapter = std::make_unique<Adapter>(machine_, index);
      return S_OK;
    }

   private:
    FakeDisplays& machine_;
  };
};

}  // namespace velkor::testing
