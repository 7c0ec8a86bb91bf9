/*
 * Offers whole-file reads and writes on top of the platform's file_io calls, and words the
 * refusals. The plain write truncates the target in place and does not flush. The atomic one fills
 * a temporary file and renames it over the target, which keeps its old content until then.
 */
#include "agent/support/files.hpp"

#include <random>

#include "agent/support/file_io.hpp"

namespace qox::support {

namespace {

const char* reason_text(FileRefused::Reason reason, FileRefused::Kind kind) {
  switch (reason) {
    case FileRefused::Reason::missing:
      return "no such file";
    case FileRefused::Reason::denied:
      return "permission denied";
    case FileRefused::Reason::too_large:
      return "file too large";
    case FileRefused::Reason::unreadable:
      return "cannot read";
    case FileRefused::Reason::not_regular:
      break;
  }
  // Reached only for not_regular; the other reasons have returned, whatever their kind.
  switch (kind) {
    case FileRefused::Kind::folder:
      return "is a folder";
    case FileRefused::Kind::pipe:
      return "is a pipe";
    case FileRefused::Kind::device:
      return "is a device";
    case FileRefused::Kind::socket:
      return "is a socket";
    default:
      return "not a regular file";
  }
}

}  // namespace

// A missing "a.txt" reads "a.txt: no such file"; a detail follows in parentheses. The base class
// is initialised first, so the message uses `detail` before it is moved.
FileRefused::FileRefused(const std::filesystem::path& path, Reason reason, Kind kind, std::string detail)
    : std::runtime_error(path.string() + ": " + reason_text(reason, kind) +
                         (detail.empty() ? "" : " (" + detail + ")")),
      reason_(reason),
      kind_(kind),
      detail_(std::move(detail)) {}

std::string read_file(const std::filesystem::path& path) { return file_io::read(path); }

std::string read_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
  return file_io::read_regular(path, max_bytes);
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
