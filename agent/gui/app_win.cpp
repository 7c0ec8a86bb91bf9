#include <windows.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "agent/gui/app.hpp"

namespace qox::gui::detail {

void load_web_view_library() {
  // WebView2's loader, and the runtime it finds; a machine without the runtime fails here.
  HMODULE loader = LoadLibraryW(L"WebView2Loader.dll");
  if (!loader)
    throw std::runtime_error("WebView2Loader.dll: Windows error " + std::to_string(GetLastError()));
  using VersionFn = HRESULT(STDAPICALLTYPE*)(PCWSTR, LPWSTR*);
  // Through void(*)(), the generic function pointer, so that no compiler warns about the cast.
  auto version = reinterpret_cast<VersionFn>(
      reinterpret_cast<void (*)()>(GetProcAddress(loader, "GetAvailableCoreWebView2BrowserVersionString")));
  LPWSTR text = nullptr;
  const HRESULT hr = version ? version(nullptr, &text) : E_NOTIMPL;
  if (text) CoTaskMemFree(text);
  FreeLibrary(loader);
  if (FAILED(hr) || !version)
    throw std::runtime_error("WebView2 运行时不可用（HRESULT " + std::to_string(hr) + "）");
}

std::filesystem::path program_path() {
  std::wstring buffer(32768, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  buffer.resize(n);
  return std::filesystem::path(buffer);
}

std::filesystem::path download_dir() {
  const wchar_t* profile = _wgetenv(L"USERPROFILE");
  return std::filesystem::path(profile ? profile : L"") / L"Downloads";
}

}  // namespace qox::gui::detail
