#pragma once
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace qox::support {

// Who may read a file this program creates (an existing file keeps its permissions).
enum class Readers {
  everyone,    // 0644 on POSIX
  owner_only,  // 0600 on POSIX: settings and anything naming the user's account
};

// A file that could not be read or written: what() says "<action> <path>: <reason>", reason()
// only the system's words, for callers that phrase the failure in their own language.
class FileError : public std::runtime_error {
 public:
  FileError(const std::string& message, std::string reason)
      : std::runtime_error(message), reason_(std::move(reason)) {}
  const std::string& reason() const { return reason_; }

 private:
  std::string reason_;
};

// Whole file as bytes; throws FileError on failure.
std::string read_file(const std::filesystem::path& path);
// Writes the bytes, replacing the file's content; throws FileError on failure.
void write_file(const std::filesystem::path& path, std::string_view bytes,
                Readers readers = Readers::everyone);
// Writes to a temporary file beside `path`, flushes it to disk and renames it over `path`.
void write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                       Readers readers = Readers::everyone);

}  // namespace qox::support
