#include "agent/support/files.hpp"

#include <random>

#include "agent/support/file_io.hpp"

namespace qox::support {

namespace {

std::string refusal_text(FileRefused::Reason reason, FileRefused::Kind kind, const std::string& detail,
                         std::size_t max_bytes) {
  using Reason = FileRefused::Reason;
  using Kind = FileRefused::Kind;
  switch (reason) {
    case Reason::missing:
      return "找不到这个文件";
    case Reason::denied:
      return "没有权限读这个文件";
    case Reason::too_large:
      return "文件太大（最多 " + size_text(max_bytes) + "），没有读它";
    case Reason::not_ours:
      return "这个文件不属于当前用户，没有读它";
    case Reason::open_to_others:
      return "文件的权限是 " + detail + "，同组或其他用户也能访问，没有读它";
    case Reason::unreadable:
      return "读不了这个文件（" + detail + "）";
    case Reason::not_regular:
      break;
  }
  switch (kind) {
    case Kind::folder:
      return "这是个文件夹，不是文件";
    case Kind::pipe:
      return "这不是普通文件（是个管道），没有读它";
    case Kind::device:
      return "这不是普通文件（是个设备），没有读它";
    case Kind::socket:
      return "这不是普通文件（是个套接字），没有读它";
    case Kind::link:
      return "这是个链接，没有跟着它去读";
    default:
      return "这不是普通文件，没有读它";
  }
}

}  // namespace

FileRefused::FileRefused(const std::filesystem::path& path, Reason reason, Kind kind, std::string detail,
                         std::size_t max_bytes)
    : std::runtime_error(path.string() + "：" + refusal_text(reason, kind, detail, max_bytes)),
      reason_(reason),
      kind_(kind),
      detail_(std::move(detail)),
      reason_text_(refusal_text(reason, kind, detail_, max_bytes)) {}

std::string size_text(std::size_t bytes) {
  constexpr std::size_t KB = 1024, MB = 1024 * 1024;
  if (bytes >= MB && bytes % MB == 0) return std::to_string(bytes / MB) + " MB";
  if (bytes >= KB && bytes % KB == 0) return std::to_string(bytes / KB) + " KB";
  return std::to_string(bytes) + " 字节";
}

std::string read_file(const std::filesystem::path& path) { return file_io::read(path); }

std::string read_regular_file(const std::filesystem::path& path, const ReadRules& rules) {
  return file_io::read_regular(path, rules);
}

std::string read_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
  return file_io::read_regular(path, ReadRules{max_bytes});
}

void write_file(const std::filesystem::path& path, std::string_view bytes, Readers readers) {
  file_io::write(path, bytes, file_io::Create::replace, readers, false);
}

void write_file_atomic(const std::filesystem::path& path, std::string_view bytes, Readers readers) {
  std::random_device rd;
  std::filesystem::path temp = path;
  // Extending the target's own path keeps both names in one folder, as the rename needs.
  temp += ".tmp-" + std::to_string(rd());
  try {
    // The flush must finish before the rename, or a crash could leave the final name on incomplete
    // data.
    file_io::write(temp, bytes, file_io::Create::exclusive, readers, true);
    file_io::replace(temp, path);
  } catch (...) {
    file_io::remove_quietly(temp);
    throw;
  }
}

}  // namespace qox::support
