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

// Why read_regular_file did not give a file's bytes. what() is "<path>：<reason_text()>" in the
// user's words (Chinese, like the node's other messages); callers that phrase the failure their
// own way use reason(), kind() and detail().
class FileRefused : public std::runtime_error {
 public:
  enum class Reason {
    missing,         // nothing at the path
    denied,          // no permission to open it
    not_regular,     // a folder, pipe, device, socket or (not followed) link: see kind()
    too_large,       // larger than the cap (or grew past it while being read)
    not_ours,        // read as a private file, but another user owns it
    open_to_others,  // read as a private file, but its group or others may use it; detail() is the mode
    unreadable,      // any other failure: detail() is the system's reason
  };
  enum class Kind { regular, folder, pipe, device, socket, link, other };

  FileRefused(const std::filesystem::path& path, Reason reason, Kind kind, std::string detail,
              std::size_t max_bytes = 0);
  Reason reason() const { return reason_; }
  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  // What is wrong with the file, without its name: "这不是普通文件（是个管道），没有读它".
  const std::string& reason_text() const { return reason_text_; }

 private:
  Reason reason_;
  Kind kind_;
  std::string detail_;
  std::string reason_text_;
};

// How one kind of file is read (see read_regular_file). Every kind of file the programs read has
// its own cap, next to the code that reads it.
struct ReadRules {
  std::size_t max_bytes = 0;  // a larger file is refused from its size, without reading it
  bool follow_links = true;   // false: a symbolic link at the path is refused (Kind::link), never followed
  // POSIX: the file must belong to this user and grant its group and others nothing (checked on
  // the opened file, so the file checked is the file read). Windows: the profile's access list
  // guards the user's files; nothing is checked.
  bool owner_only = false;
};

// The one way the programs read a file that a user (or anyone) may have put anything in the place
// of: the bytes of a regular file of at most rules.max_bytes, else a FileRefused. What the path
// names is looked at before it is opened, so a folder, FIFO, device or socket is never opened;
// the open itself never waits (O_NONBLOCK: a FIFO swapped in meanwhile, a terminal) and what was
// opened must again be a regular file. The reading ends after at most max_bytes + 1 bytes.
std::string read_regular_file(const std::filesystem::path& path, const ReadRules& rules);
// The same, following links, with the cap alone.
std::string read_regular_file(const std::filesystem::path& path, std::size_t max_bytes);

// A byte count for messages: "64 KB", "16 MB", "100 字节".
std::string size_text(std::size_t bytes);

// Whole file as bytes, without a cap: for tests and the simulators only. The programs read
// through read_regular_file.
std::string read_file(const std::filesystem::path& path);
// Writes the bytes, replacing the file's content; throws FileError on failure.
void write_file(const std::filesystem::path& path, std::string_view bytes,
                Readers readers = Readers::everyone);
// Writes to a temporary file beside `path`, flushes it to disk and renames it over `path`.
void write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                       Readers readers = Readers::everyone);

}  // namespace qox::support
