// The computer's phone-lease folder on Windows: in the user's local application data, which only
// that user (and administrators) can write. The folder is asked of the system for the user the
// node runs as, never taken from the environment: a node started with another environment (a
// scheduled task, a service wrapper) must find the same folder as the desktop client.
#include <shlobj.h>
#include <windows.h>

#include <system_error>

#include "agent/phone_lease.hpp"
#include "agent/support/env.hpp"
#include "agent/support/wide_text_win.hpp"

namespace qox {

std::filesystem::path machine_lease_folder() {
  std::filesystem::path path;
  if (auto given = support::get_env(LEASE_DIR_VARIABLE); given && !given->empty()) {
    path = std::filesystem::u8path(*given);
  } else {
    PWSTR local = nullptr;
    const HRESULT found = SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, &local);
    if (FAILED(found) || local == nullptr) {
      if (local != nullptr) CoTaskMemFree(local);
      throw LeaseFolderError("找不到这个用户的 AppData\\Local 文件夹");
    }
    path = std::filesystem::path(local) / "QuillmereOrvex" / "leases";
    CoTaskMemFree(local);
  }
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec || !std::filesystem::is_directory(path, ec)) {
    throw LeaseFolderError(support::win::to_utf8(path.wstring()) + "：" +
                           (ec ? ec.message() : std::string("不是目录")));
  }
  return path;
}

}  // namespace qox
