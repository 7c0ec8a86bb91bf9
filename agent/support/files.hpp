#pragma once
#include <cstddef>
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

// Why read_regular_file did not give a file's bytes. what() is "<path>: <reason>" in English for
// logs; callers that talk to users word their own message from reason(), kind() and detail().
class FileRefused : public std::runtime_error {
 public:
  enum class Reason {
    missing,      // nothing at the path
    denied,       // no permission to open it
    not_regular,  // a folder, pipe, device or socket: see kind()
    too_large,    // larger than the cap (or grew past it while being read)
    unreadable,   // any other failure: detail() is the system's reason
  };
  enum class Kind { regular, folder, pipe, device, socket, other };

  FileRefused(const std::filesystem::path& path, Reason reason, Kind kind, std::string detail);
  Reason reason() const { return reason_; }
  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }

 private:
  Reason reason_;
  Kind kind_;
  std::string detail_;
};

// The bytes of a regular file of at most `max_bytes`, for files a user may have put anything in
// the place of. Opening never waits (a FIFO without a writer, a terminal) and only a regular file
// is read, so the reading ends after at most max_bytes + 1 bytes of a disk file; anything else is
// a FileRefused.
std::string read_regular_file(const std::filesystem::path& path, std::size_t max_bytes);

// Whole file as bytes; throws FileError on failure.
std::string read_file(const std::filesystem::path& path);
// Writes the bytes, replacing the file's content; throws FileError on failure.
void write_file(const std::filesystem::path& path, std::string_view bytes,
                Readers readers = Readers::everyone);
// Writes to a temporary file beside `path`, flushes it to disk and renames it over `path`.
void write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                       Readers readers = Readers::everyone);

}  // namespace qox::support
