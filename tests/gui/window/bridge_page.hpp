#pragma once
// The bridge test page (tests/gui/window/bridge_page) with the client page's own main.js beside
// it, copied into a fresh folder of the caller's: the window loads pages by absolute path.
#include <filesystem>
#include <string>

namespace qox::testing {

inline std::filesystem::path bridge_page_folder(const std::string& name) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  for (const auto& entry : fs::directory_iterator(fs::path(QOX_SOURCE_DIR) / "tests/gui/window/bridge_page"))
    fs::copy_file(entry.path(), dir / entry.path().filename());
  fs::copy_file(fs::path(QOX_WEB_OUT) / "main.js", dir / "main.js");
  return dir;
}

}  // namespace qox::testing
