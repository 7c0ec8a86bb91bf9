#include <fstream>

#include "agent/gui/config.hpp"

namespace qox::gui {

// Windows keeps the data directory under the user's profile, whose access list already limits
// it to the user; the mode bits of POSIX have no counterpart to set at creation.
void write_private_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) throw StorageError("无法写入配置文件 " + path.string());
}

}  // namespace qox::gui
