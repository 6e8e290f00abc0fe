#include "capture_helper/testing/fake_d3d11_context.h"

#include "capture_helper/testing/fake_d3d11.h"

namespace capture_helper::testing {

// Offers the base context interface and its two parents. A request for a later one, such as
// ID3D11DeviceContext1, ends in no_interface, and a null `object` is turned away before anything
// tries to write through it.
HRESULT STDMETHODCALLTYPE FakeImmediateContext::QueryInterface(REFIID iid, void** object) {
  if (object == nullptr) {
    return E_POINTER;
  }
  if (answer<IUnknown>(iid, this, object) || answer<ID3D11DeviceChild>(iid, this, object) ||
      answer<ID3D11DeviceContext>(iid, this, object)) {
    return S_OK;
  }
  return no_interface(object);
}

// Counted on the device, because the context is stored inside it: a caller that holds only the
// context still keeps the device, and so this object, in being.
ULONG STDMETHODCALLTYPE FakeImmediateContext::AddRef() { return static_cast<ID3D11Device&>(_device).AddRef(); }

// May drop the device's last reference, which destroys this context as well, so nothing here may
// touch a member after the call.
ULONG STDMETHODCALLTYPE FakeImmediateContext::Release() { return static_cast<ID3D11Device&>(_device).Release(); }

// Follows the COM rule for returned interfaces: the caller gets a reference of its own and must
// release it.
void STDMETHODCALLTYPE FakeImmediateContext::GetDevice(ID3D11Device** device) {
  *device = &_device;
  (*device)->AddRef();
}

// Marks the context as in use for one scope. fetch_add returns the count before the addition: the
// first user sees 0 and passes, a second that enters before the first has left sees 1 and is
// reported. It detects and does not lock, so it makes no caller wait. A nested call on the same
// thread counts as an overlap too.
FakeImmediateContext::Use::Use(FakeImmediateContext& context, const char* what) : _context(context) {
  if (_context._users.fetch_add(1) > 0) {
    unexpected((std::string("immediate context used by two threads at once: ") + what).c_str());
  }
}

// Undoes the constructor's increment on every way out, for a reported use as well, so the count
// comes back to 0 once all users have left.
FakeImmediateContext::Use::~Use() { _context._users.fetch_sub(1); }

// Returns nothing, as in Direct3D, so a refused copy shows only as an entry whose `valid` is
// false.
void STDMETHODCALLTYPE FakeImmediateContext::CopyResource(ID3D11Resource* destination, ID3D11Resource* source) {
  const Use use(*this, "CopyResource");
  // Runs inside the scope of `use`, so a call made on the context meanwhile is reported as an
  // overlap. It also runs before the removed state is read and before _mutex is taken: a hook that
  // removes the device makes this very copy invalid, and one that calls copies() does not
  // deadlock.
  if (during_copy) {
    during_copy();
  }
  // dynamic_cast gives null both for a null argument and for a resource that is not a FakeTexture;
  // either makes the copy invalid instead of crashing.
  auto* to = dynamic_cast<FakeTexture*>(destination);
  auto* from = dynamic_cast<FakeTexture*>(source);
  // The null tests come first because the later terms dereference both pointers. A texture cannot
  // be copied onto itself, and both must belong to this context's own device.
  bool valid =
      to != nullptr && from != nullptr && to != from && &to->device() == &_device && &from->device() == &_device;
  if (valid) {
    // CopyResource neither scales nor converts, so the shapes must agree: 1920x1080 into 1920x1088
    // is invalid. Formats must be equal here, so a typeless format and a typed one of the same
    // family count as different.
    const auto& a = to->desc();
    const auto& b = from->desc();
    valid = a.Width == b.Width && a.Height == b.Height && a.Format == b.Format && a.MipLevels == b.MipLevels &&
            a.ArraySize == b.ArraySize && a.SampleDesc.Count == b.SampleDesc.Count;
  }
  // A removed device does nothing it is asked.
  valid = valid && SUCCEEDED(_device.removed_reason());
  // Kept apart from `valid`: a copy into a keyed texture whose mutex the helper does not hold can
  // still be valid, with key_held false. It is false for a texture without a keyed mutex too. `to`
  // is tested again because invalid copies also reach this line.
  const bool key_held = to != nullptr && to->keyed() && to->keyed_mutex().held_by_helper();
  std::lock_guard lock(_mutex);
  // Invalid copies are recorded as well, so the record lists attempts in the order they got the
  // lock.
  _copies.push_back({destination, source, valid, key_held});
}

// Returns a copy made under the lock, so the caller can walk it while further copies are being
// recorded.
std::vector<FakeImmediateContext::Copy> FakeImmediateContext::copies() const {
  std::lock_guard lock(_mutex);
  return _copies;
}

// Counts every recorded attempt, the invalid ones included; to count those that would have taken
// effect, filter copies() by `valid`.
std::size_t FakeImmediateContext::copy_count() const {
  std::lock_guard lock(_mutex);
  return _copies.size();
}

}  // namespace capture_helper::testing
