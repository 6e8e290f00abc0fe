/*
 * Tells the shell and open windows that the display geometry changed: shell notification and icon
 * setting first, then the setting broadcasts, and last the display-change message with the new
 * depth and size.
 */
#include "display_helper/restore/shell_refresh.h"

#include <windows.h>
#include <shlobj.h>

namespace display_helper {
namespace {

constexpr UINT kBroadcastTimeoutMs = 100;
constexpr int kFallbackBitsPerPixel = 32;

void broadcast_setting_change(const wchar_t* area) {
  DWORD_PTR ignored = 0;
  SendMessageTimeoutW(HWND_BROADCAST, WM_SETTINGCHANGE, 0, reinterpret_cast<LPARAM>(area), SMTO_ABORTIFHUNG,
                      kBroadcastTimeoutMs, &ignored);
}

int screen_bits_per_pixel() {
  HDC screen = GetDC(nullptr);
  if (screen == nullptr) {
    return kFallbackBitsPerPixel;
  }
  const int planes = GetDeviceCaps(screen, PLANES);
  const int bits = GetDeviceCaps(screen, BITSPIXEL);
  ReleaseDC(nullptr, screen);
  // Planes times bits per plane, e.g. 1 x 32 = 32; a useless reading falls back to 32.
  return planes > 0 && bits > 0 ? planes * bits : kFallbackBitsPerPixel;
}

}  // namespace

void refresh_shell_after_display_change() {
  SHChangeNotify(SHCNE_ASSOCCHANGED, SHCNF_FLUSHNOWAIT, nullptr, nullptr);
  SystemParametersInfoW(SPI_SETICONS, 0, nullptr, SPIF_SENDCHANGE);
  broadcast_setting_change(L"ShellState");
  broadcast_setting_change(L"IconMetrics");
  // The message packs both sizes into one value, width in the low 16 bits: 1920 x 1080 becomes
  // 0x04380780. The masks keep either from spilling into the other half.
  const auto width = static_cast<DWORD>(GetSystemMetrics(SM_CXSCREEN)) & 0xFFFFu;
  const auto height = static_cast<DWORD>(GetSystemMetrics(SM_CYSCREEN)) & 0xFFFFu;
  DWORD_PTR ignored = 0;
  SendMessageTimeoutW(HWND_BROADCAST, WM_DISPLAYCHANGE, static_cast<WPARAM>(screen_bits_per_pixel()),
                      static_cast<LPARAM>(width | (height << 16)), SMTO_ABORTIFHUNG, kBroadcastTimeoutMs, &ignored);
}

}  // namespace display_helper
