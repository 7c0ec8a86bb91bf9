#pragma once
// The bridge test page (tests/gui/window/bridge_page) with the client page's own main.js beside
// it, copied into a fresh folder `dir` (in the caller's WindowScratch): the window loads pages by
// absolute path.
#include <filesystem>

namespace qox::testing {

inline std::filesystem::path bridge_page_folder(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  fs::remove_all(dir);
  fs::create_directories(dir);
  for (const auto& entry : fs::directory_iterator(fs::path(QOX_SOURCE_DIR) / "tests/gui/window/bridge_page"))
    fs::copy_file(entry.path(), dir / entry.path().filename());
  fs::copy_file(fs::path(QOX_WEB_OUT) / "main.js", dir / "main.js");
  return dir;
}

}  // namespace qox::testing
