#pragma once

// Owners of Windows resources. Each kind of handle has one move-only owner with the right
// close call; raw handles live only for the span of the call that needs them.

#include <windows.h>
#include <oleauto.h>
#include <setupapi.h>

#include <utility>

namespace win32 {

// Closing a handle may change the thread's last-error code; an owner that is reset between a
// failing call and the log line reporting it must not lose that code.
class PreserveLastError {
 public:
  PreserveLastError() noexcept : error_(GetLastError()) {}
  ~PreserveLastError() { SetLastError(error_); }
  PreserveLastError(const PreserveLastError&) = delete;
  PreserveLastError& operator=(const PreserveLastError&) = delete;

 private:
  DWORD error_;
};

template <typename Traits>
class ScopedHandle {
 public:
  using Handle = typename Traits::Handle;

  ScopedHandle() noexcept = default;
  explicit ScopedHandle(Handle handle) noexcept : handle_(handle) {}
  ~ScopedHandle() { reset(); }

  ScopedHandle(ScopedHandle&& other) noexcept : handle_(other.release()) {}
  ScopedHandle& operator=(ScopedHandle&& other) noexcept {
    if (this != &other) {
      reset(other.release());
    }
    return *this;
  }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;

  [[nodiscard]] Handle get() const noexcept { return handle_; }
  [[nodiscard]] bool valid() const noexcept { return Traits::is_valid(handle_); }
  explicit operator bool() const noexcept { return valid(); }

  [[nodiscard]] Handle release() noexcept { return std::exchange(handle_, Traits::null_value()); }

  void reset(Handle handle = Traits::null_value()) noexcept {
    Handle old = std::exchange(handle_, handle);
    if (Traits::is_valid(old) && old != handle) {
      PreserveLastError keep;
      Traits::close(old);
    }
  }

  // For out-parameters: closes what is held and hands out the slot to fill.
  [[nodiscard]] Handle* put() noexcept {
    reset();
    return &handle_;
  }

 private:
  Handle handle_ = Traits::null_value();
};

struct KernelHandleTraits {
  using Handle = HANDLE;
  static Handle null_value() noexcept { return nullptr; }
  // CreateFile and CreateNamedPipe fail with INVALID_HANDLE_VALUE, most others with null.
  static bool is_valid(Handle h) noexcept { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  static void close(Handle h) noexcept { CloseHandle(h); }
};

struct RegKeyTraits {
  using Handle = HKEY;
  static Handle null_value() noexcept { return nullptr; }
  static bool is_valid(Handle h) noexcept { return h != nullptr && h != reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE); }
  static void close(Handle h) noexcept { RegCloseKey(h); }
};

struct DevInfoTraits {
  using Handle = HDEVINFO;
  static Handle null_value() noexcept { return INVALID_HANDLE_VALUE; }
  static bool is_valid(Handle h) noexcept { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  static void close(Handle h) noexcept { SetupDiDestroyDeviceInfoList(h); }
};

struct LocalMemoryTraits {
  using Handle = HLOCAL;
  static Handle null_value() noexcept { return nullptr; }
  static bool is_valid(Handle h) noexcept { return h != nullptr; }
  static void close(Handle h) noexcept { LocalFree(h); }
};

// SIDs made by AllocateAndInitializeSid.
struct AllocatedSidTraits {
  using Handle = PSID;
  static Handle null_value() noexcept { return nullptr; }
  static bool is_valid(Handle h) noexcept { return h != nullptr; }
  static void close(Handle h) noexcept { FreeSid(h); }
};

struct LibraryTraits {
  using Handle = HMODULE;
  static Handle null_value() noexcept { return nullptr; }
  static bool is_valid(Handle h) noexcept { return h != nullptr; }
  static void close(Handle h) noexcept { FreeLibrary(h); }
};

struct BstrTraits {
  using Handle = BSTR;
  static Handle null_value() noexcept { return nullptr; }
  static bool is_valid(Handle h) noexcept { return h != nullptr; }
  static void close(Handle h) noexcept { SysFreeString(h); }
};

using UniqueHandle = ScopedHandle<KernelHandleTraits>;
using UniqueEvent = ScopedHandle<KernelHandleTraits>;
using UniqueRegKey = ScopedHandle<RegKeyTraits>;
using UniqueDevInfo = ScopedHandle<DevInfoTraits>;
using UniqueLocalMemory = ScopedHandle<LocalMemoryTraits>;
using UniqueAllocatedSid = ScopedHandle<AllocatedSidTraits>;
using UniqueLibrary = ScopedHandle<LibraryTraits>;
using UniqueBstr = ScopedHandle<BstrTraits>;

// A LocalAlloc'ed block viewed as T (security descriptors, ACLs, FormatMessage buffers).
template <typename T>
[[nodiscard]] T* local_as(const UniqueLocalMemory& memory) noexcept {
  return static_cast<T*>(memory.get());
}

// A VARIANT that is cleared when it goes.
class UniqueVariant {
 public:
  UniqueVariant() noexcept { VariantInit(&value_); }
  ~UniqueVariant() { VariantClear(&value_); }
  UniqueVariant(const UniqueVariant&) = delete;
  UniqueVariant& operator=(const UniqueVariant&) = delete;

  [[nodiscard]] VARIANT* get() noexcept { return &value_; }
  [[nodiscard]] const VARIANT* get() const noexcept { return &value_; }
  [[nodiscard]] VARIANT* put() noexcept {
    VariantClear(&value_);
    return &value_;
  }

 private:
  VARIANT value_;
};

}  // namespace win32
