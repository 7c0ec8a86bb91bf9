// The computer's phone-lease folder on Windows: in the user's local application data, which only
// that user (and administrators) can write.
#include <system_error>

#include "agent/phone_lease.hpp"
#include "agent/support/env.hpp"
#include "agent/support/wide_text_win.hpp"

namespace qox {

std::optional<std::filesystem::path> machine_lease_folder(std::string& why) {
  std::filesystem::path path;
  if (auto given = support::get_env(LEASE_DIR_VARIABLE); given && !given->empty()) {
    path = std::filesystem::u8path(*given);
  } else if (auto local = support::get_env("LOCALAPPDATA"); local && !local->empty()) {
    path = std::filesystem::u8path(*local) / "QuillmereOrvex" / "leases";
  } else {
    why = "没有 LOCALAPPDATA";
    return std::nullopt;
  }
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec || !std::filesystem::is_directory(path, ec)) {
    why = support::win::to_utf8(path.wstring()) + "：" + (ec ? ec.message() : std::string("不是目录"));
    return std::nullopt;
  }
  return path;
}

}  // namespace qox
