// Thread names on Windows: SetThreadDescription, which exists from Windows 10 1607 on and is
// therefore looked up at run time; older systems keep their unnamed threads.
#include <windows.h>

#include "agent/support/thread_name.hpp"
#include "agent/support/wide_text_win.hpp"

namespace qox::support {

void set_current_thread_name(std::string_view name) {
  using SetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  if (!kernel) return;
  auto set_description = reinterpret_cast<SetThreadDescriptionFn>(
      reinterpret_cast<void (*)()>(GetProcAddress(kernel, "SetThreadDescription")));
  if (set_description) set_description(GetCurrentThread(), win::to_wide(name).c_str());
}

}  // namespace qox::support
