// Our declarations of the Windows.Graphics.Capture interfaces against their documented identities:
// the interface ids, the delegate id the Windows Runtime derives, and the vtable slot of every
// method. The stand-ins are compiled from the same declarations, so only these tables catch a
// method declared out of place.

#include "capture_helper/wgc_abi.h"
#include "capture_helper/testing/com_fake.h"

#include <gtest/gtest.h>
#include <boost/uuid/name_generator_sha1.hpp>
#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <cstring>

namespace capture_helper {
namespace {

using testing::guid_text;

// The Windows Runtime rule for the id of a parameterised interface.
std::string pinterface_id(const std::string& signature) {
  // The fixed namespace id that the Windows Runtime uses for all parameterised interfaces. Another
  // namespace would give other ids for the same signatures.
  const auto ns = boost::uuids::string_generator()("11f47ad5-7b73-42c0-abae-878b1e16adee");
  // Hashes the namespace id followed by the signature with SHA-1 and forms a version 5 UUID. That
  // is why the third group of such an id starts with 5, as in 98b9acc1-4b56-532e.
  boost::uuids::name_generator_sha1 generate(ns);
  // The signature is hashed byte for byte, so case, braces and semicolons all matter. The result
  // is lower-case text without braces, the form guid_text() has to match in the comparisons.
  return boost::uuids::to_string(generate(signature.data(), signature.size()));
}

TEST(capture_helper_wgc_abi, delegate_ids_follow_the_parameterised_interface_rule) {
  // The rule itself, checked on a known id first.
  ASSERT_EQ(pinterface_id("pinterface({913337e9-11a1-4345-a3a2-4e7f956e222d};string)"),
            "98b9acc1-4b56-532e-ac73-03d5291cca90");
  const std::string pool = "rc(Windows.Graphics.Capture.Direct3D11CaptureFramePool;{" +
                           guid_text(__uuidof(wgc::IDirect3D11CaptureFramePool)) + "})";
  const std::string handler =
      "pinterface({9de1c534-6ae1-11e0-84e1-18a905bcc53f};" + pool + ";cinterface(IInspectable))";
  EXPECT_EQ(guid_text(__uuidof(wgc::IFrameArrivedHandler)), pinterface_id(handler));

  const std::string item =
      "rc(Windows.Graphics.Capture.GraphicsCaptureItem;{" + guid_text(__uuidof(wgc::IGraphicsCaptureItem)) + "})";
  const std::string closed = "pinterface({9de1c534-6ae1-11e0-84e1-18a905bcc53f};" + item + ";cinterface(IInspectable))";
  EXPECT_EQ(guid_text(__uuidof(wgc::IGraphicsCaptureItemClosedHandler)), pinterface_id(closed));
}

TEST(capture_helper_wgc_abi, interface_ids_are_the_documented_ones) {
  // The expected ids are text rather than GUID values, so they do not pass through the same
  // initialiser as the declarations they check.
  const std::vector<std::pair<GUID, std::string>> rows = {
      {__uuidof(wgc::IGraphicsCaptureItemInterop), "3628e81b-3cac-4c60-b7f4-23ce0e0c3356"},
      {__uuidof(wgc::IGraphicsCaptureItem), "79c3f95b-31f7-4ec2-a464-632ef5d30760"},
      {__uuidof(wgc::IDirect3D11CaptureFramePoolStatics2), "589b103f-6bbc-5df5-a991-02e28b3b66d5"},
      {__uuidof(wgc::IDirect3D11CaptureFrame), "fa50c623-38da-4b32-acf3-fa9734ad800e"},
      {__uuidof(wgc::IGraphicsCaptureSession3), "f2cdd966-22ae-5ea1-9596-3a289344c3be"},
      {__uuidof(wgc::IGraphicsCaptureSession5), "67c0ea62-1f85-5061-925a-239be0ac09cb"},
      {__uuidof(wgc::IClosable), "30d5a829-7fa4-4026-83bb-d75bae4ea99e"},
      {__uuidof(wgc::IDirect3DDevice), "a37624ab-8d5f-4650-9d3e-9eae3d9bc670"},
      {__uuidof(wgc::IDirect3DDxgiInterfaceAccess), "a9b3d012-3df2-4ee3-b8d1-8695f457d3c1"},
      {__uuidof(wgc::IApiInformationStatics), "997439fe-f681-4a11-b416-c13a47e8ba36"},
  };
  for (const auto& [guid, text] : rows) {
    // Compared as text so that a mismatch prints two readable ids.
    EXPECT_EQ(guid_text(guid), text);
  }
}

// The vtable slot a call through `method` uses. GCC follows the Itanium C++ ABI here too: a pointer
// to a virtual member holds one plus the byte offset of its entry in the vtable (-1 when the member
// is not virtual).
template <typename Method>
std::ptrdiff_t vtable_slot(Method method) {
  // The two words of a pointer to member function in this ABI: the function address or encoded
  // vtable offset, then the adjustment of the this pointer. Only the first is needed to find the
  // slot.
  struct Representation {
    std::uintptr_t pointer;
    std::ptrdiff_t adjustment;
  };
  // Stops the build on a compiler whose member pointers have another size, where the copy below
  // would not fill the structure as assumed.
  static_assert(sizeof(Method) == sizeof(Representation));
  Representation raw{};
  // The bytes are copied because the language has no cast from a member pointer to an integer
  // structure.
  std::memcpy(&raw, &method, sizeof(raw));
  // A set low bit marks a virtual member. A clear one means the word is an ordinary function
  // address, from which no slot can be derived.
  if ((raw.pointer & 1) == 0) {
    return -1;
  }
  // Removes the marker and turns the byte offset into an index. With 8-byte pointers, slot 6 lies
  // at offset 48 and is stored as 49, so (49 - 1) / 8 gives 6.
  return static_cast<std::ptrdiff_t>((raw.pointer - 1) / sizeof(void*));
}

// The slot is read from our declaration and documented is the number it must equal. The method
// text serves only to name the row when a check fails.
struct SlotCase {
  const char* method;
  std::ptrdiff_t slot;
  std::ptrdiff_t documented;
};

// IUnknown takes slots 0-2; IInspectable adds 3-5, so a Windows Runtime interface's own methods
// begin at 6, an IUnknown-based one's at 3.
TEST(capture_helper_wgc_abi, every_method_sits_in_its_documented_vtable_slot) {
  const std::vector<SlotCase> rows = {
      {"IGraphicsCaptureItemInterop::CreateForWindow", vtable_slot(&wgc::IGraphicsCaptureItemInterop::CreateForWindow),
       3},
      {"IGraphicsCaptureItemInterop::CreateForMonitor",
       vtable_slot(&wgc::IGraphicsCaptureItemInterop::CreateForMonitor), 4},
      {"IGraphicsCaptureItem::get_DisplayName", vtable_slot(&wgc::IGraphicsCaptureItem::get_DisplayName), 6},
      {"IGraphicsCaptureItem::get_Size", vtable_slot(&wgc::IGraphicsCaptureItem::get_Size), 7},
      {"IGraphicsCaptureItem::add_Closed", vtable_slot(&wgc::IGraphicsCaptureItem::add_Closed), 8},
      {"IGraphicsCaptureItem::remove_Closed", vtable_slot(&wgc::IGraphicsCaptureItem::remove_Closed), 9},
      {"IDirect3D11CaptureFramePoolStatics::Create", vtable_slot(&wgc::IDirect3D11CaptureFramePoolStatics::Create), 6},
      {"IDirect3D11CaptureFramePoolStatics2::CreateFreeThreaded",
       vtable_slot(&wgc::IDirect3D11CaptureFramePoolStatics2::CreateFreeThreaded), 6},
      {"IDirect3D11CaptureFramePool::Recreate", vtable_slot(&wgc::IDirect3D11CaptureFramePool::Recreate), 6},
      {"IDirect3D11CaptureFramePool::TryGetNextFrame", vtable_slot(&wgc::IDirect3D11CaptureFramePool::TryGetNextFrame),
       7},
      {"IDirect3D11CaptureFramePool::add_FrameArrived",
       vtable_slot(&wgc::IDirect3D11CaptureFramePool::add_FrameArrived), 8},
      {"IDirect3D11CaptureFramePool::remove_FrameArrived",
       vtable_slot(&wgc::IDirect3D11CaptureFramePool::remove_FrameArrived), 9},
      {"IDirect3D11CaptureFramePool::CreateCaptureSession",
       vtable_slot(&wgc::IDirect3D11CaptureFramePool::CreateCaptureSession), 10},
      {"IDirect3D11CaptureFramePool::get_DispatcherQueue",
       vtable_slot(&wgc::IDirect3D11CaptureFramePool::get_DispatcherQueue), 11},
      {"IDirect3D11CaptureFrame::get_Surface", vtable_slot(&wgc::IDirect3D11CaptureFrame::get_Surface), 6},
      {"IDirect3D11CaptureFrame::get_SystemRelativeTime",
       vtable_slot(&wgc::IDirect3D11CaptureFrame::get_SystemRelativeTime), 7},
      {"IDirect3D11CaptureFrame::get_ContentSize", vtable_slot(&wgc::IDirect3D11CaptureFrame::get_ContentSize), 8},
      {"IGraphicsCaptureSession::StartCapture", vtable_slot(&wgc::IGraphicsCaptureSession::StartCapture), 6},
      {"IGraphicsCaptureSession2::get_IsCursorCaptureEnabled",
       vtable_slot(&wgc::IGraphicsCaptureSession2::get_IsCursorCaptureEnabled), 6},
      {"IGraphicsCaptureSession2::put_IsCursorCaptureEnabled",
       vtable_slot(&wgc::IGraphicsCaptureSession2::put_IsCursorCaptureEnabled), 7},
      {"IGraphicsCaptureSession3::get_IsBorderRequired",
       vtable_slot(&wgc::IGraphicsCaptureSession3::get_IsBorderRequired), 6},
      {"IGraphicsCaptureSession3::put_IsBorderRequired",
       vtable_slot(&wgc::IGraphicsCaptureSession3::put_IsBorderRequired), 7},
      {"IGraphicsCaptureSession5::get_MinUpdateInterval",
       vtable_slot(&wgc::IGraphicsCaptureSession5::get_MinUpdateInterval), 6},
      {"IGraphicsCaptureSession5::put_MinUpdateInterval",
       vtable_slot(&wgc::IGraphicsCaptureSession5::put_MinUpdateInterval), 7},
      {"IGraphicsCaptureSessionStatics::IsSupported", vtable_slot(&wgc::IGraphicsCaptureSessionStatics::IsSupported),
       6},
      {"IClosable::Close", vtable_slot(&wgc::IClosable::Close), 6},
      {"IDirect3DDevice::Trim", vtable_slot(&wgc::IDirect3DDevice::Trim), 6},
      {"IDirect3DSurface::get_Description", vtable_slot(&wgc::IDirect3DSurface::get_Description), 6},
      {"IDirect3DDxgiInterfaceAccess::GetInterface", vtable_slot(&wgc::IDirect3DDxgiInterfaceAccess::GetInterface), 3},
      {"IApiInformationStatics::IsTypePresent", vtable_slot(&wgc::IApiInformationStatics::IsTypePresent), 6},
      {"IApiInformationStatics::IsMethodPresent", vtable_slot(&wgc::IApiInformationStatics::IsMethodPresent), 7},
      {"IApiInformationStatics::IsMethodPresentWithArity",
       vtable_slot(&wgc::IApiInformationStatics::IsMethodPresentWithArity), 8},
      {"IApiInformationStatics::IsEventPresent", vtable_slot(&wgc::IApiInformationStatics::IsEventPresent), 9},
      {"IApiInformationStatics::IsPropertyPresent", vtable_slot(&wgc::IApiInformationStatics::IsPropertyPresent), 10},
      {"IApiInformationStatics::IsReadOnlyPropertyPresent",
       vtable_slot(&wgc::IApiInformationStatics::IsReadOnlyPropertyPresent), 11},
      {"IApiInformationStatics::IsWriteablePropertyPresent",
       vtable_slot(&wgc::IApiInformationStatics::IsWriteablePropertyPresent), 12},
      {"IApiInformationStatics::IsEnumNamedValuePresent",
       vtable_slot(&wgc::IApiInformationStatics::IsEnumNamedValuePresent), 13},
      {"IApiInformationStatics::IsApiContractPresentByMajor",
       vtable_slot(&wgc::IApiInformationStatics::IsApiContractPresentByMajor), 14},
      {"IApiInformationStatics::IsApiContractPresentByMajorAndMinor",
       vtable_slot(&wgc::IApiInformationStatics::IsApiContractPresentByMajorAndMinor), 15},
      {"TypedEventHandler<Direct3D11CaptureFramePool>::Invoke", vtable_slot(&wgc::IFrameArrivedHandler::Invoke), 3},
      {"TypedEventHandler<GraphicsCaptureItem>::Invoke", vtable_slot(&wgc::IGraphicsCaptureItemClosedHandler::Invoke),
       3},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.slot, row.documented) << row.method;
  }
  // The reading itself, on slots the toolchain's own headers fix.
  EXPECT_EQ(vtable_slot(&IUnknown::Release), 2);
  EXPECT_EQ(vtable_slot(&IInspectable::GetTrustLevel), 5);
}

}  // namespace
}  // namespace capture_helper
