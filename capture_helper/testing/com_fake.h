#pragma once

// What every COM stand-in of the capture helper shares: atomic reference counts (the capture
// system calls from its own threads), strict QueryInterface answers, and one record of the calls
// a stand-in does not model, so a test can require that the helper made none of them.

#include <windows.h>
#include <unknwn.h>
#include <wrl/client.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace capture_helper::testing {

// Methods the helper has no business calling: each call is kept by name.
class UnexpectedCalls {
 public:
  void add(const char* name) {
    std::lock_guard lock(_mutex);
    _names.emplace_back(name);
  }
  [[nodiscard]] std::vector<std::string> names() const {
    std::lock_guard lock(_mutex);
    return _names;
  }
  void clear() {
    std::lock_guard lock(_mutex);
    _names.clear();
  }

 private:
  mutable std::mutex _mutex;
  std::vector<std::string> _names;
};

// One record for the whole process: stand-ins hand each other out as Windows does.
UnexpectedCalls& unexpected_calls();

// The body of every method a stand-in leaves out.
inline void unexpected(const char* name) { unexpected_calls().add(name); }
template <typename Result>
Result unexpected(const char* name, Result result) {
  unexpected_calls().add(name);
  return result;
}

// The private-data calls that every DXGI object and Direct3D 11 object carries; the helper uses
// none of them, so each stand-in answers them as unexpected. Inside the class of a stand-in.
#define CAPTURE_FAKE_WITHOUT_PRIVATE_DATA                                                        \
  HRESULT STDMETHODCALLTYPE SetPrivateData(REFGUID, UINT, const void*) override {                \
    return ::capture_helper::testing::unexpected<HRESULT>("SetPrivateData", E_NOTIMPL);          \
  }                                                                                              \
  HRESULT STDMETHODCALLTYPE SetPrivateDataInterface(REFGUID, const IUnknown*) override {         \
    return ::capture_helper::testing::unexpected<HRESULT>("SetPrivateDataInterface", E_NOTIMPL); \
  }                                                                                              \
  HRESULT STDMETHODCALLTYPE GetPrivateData(REFGUID, UINT*, void*) override {                     \
    return ::capture_helper::testing::unexpected<HRESULT>("GetPrivateData", E_NOTIMPL);          \
  }

// Reference counting over the given interfaces; the most derived class answers QueryInterface.
template <typename... Interfaces>
class RefCounted : public Interfaces... {
 public:
  ULONG STDMETHODCALLTYPE AddRef() override { return ++_references; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --_references;
    if (left == 0) {
      delete this;
    }
    return left;
  }

 protected:
  RefCounted() = default;
  virtual ~RefCounted() = default;

 private:
  std::atomic<ULONG> _references{1};
};

// Answers `iid` with `self` when it names Interface.
template <typename Interface, typename Self>
bool answer(REFIID iid, Self* self, void** object) {
  if (!IsEqualIID(iid, __uuidof(Interface))) {
    return false;
  }
  *object = static_cast<Interface*>(self);
  static_cast<Interface*>(self)->AddRef();
  return true;
}

inline HRESULT no_interface(void** object) {
  *object = nullptr;
  return E_NOINTERFACE;
}

// "3628e81b-3cac-4c60-b7f4-23ce0e0c3356"
inline std::string guid_text(const GUID& guid) {
  char text[40];
  std::snprintf(text, sizeof(text), "%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                static_cast<unsigned long>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1],
                guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
  return text;
}

// Takes over the reference a new object starts with (the toolchain's ComPtr::Attach adds one).
template <typename Fake, typename... Args>
Microsoft::WRL::ComPtr<Fake> make_fake(Args&&... args) {
  Microsoft::WRL::ComPtr<Fake> fake;
  *fake.GetAddressOf() = new Fake(std::forward<Args>(args)...);
  return fake;
}

}  // namespace capture_helper::testing
