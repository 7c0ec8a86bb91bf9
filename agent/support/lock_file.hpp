#pragma once
// An exclusive lock on a file: the one lock primitive of the node, behind a phone's lease and the
// desktop client's single-instance guard. Taking it never waits. The system gives it back when
// the holder closes the file or dies, so a crashed process never leaves a lock behind, and the
// file is never inherited by child processes (a lingering adb server must not keep a lock).
//
// POSIX (lock_file_posix.cpp): flock(2), whose locks belong to the open file description, so two
// locks taken in one process exclude each other as two processes do. Windows (lock_file_win.cpp):
// LockFileEx on the first byte, per handle, with the same effect.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace qox::support {

// The lock file could not be opened at all; what() is the system's reason.
class LockFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class LockFile {
 public:
  // Opens `path` (created when missing, with `permissions` where the system has mode bits; an
  // existing file keeps its content) and takes the lock. Nothing when anyone holds it already,
  // this process included. Throws LockFileError when the file cannot be opened.
  static std::optional<LockFile> try_lock(const std::filesystem::path& path,
                                          std::filesystem::perms permissions);

  // Holds nothing (held() is false), like a released lock.
  LockFile() = default;
  LockFile(LockFile&& other) noexcept : file_(other.file_) { other.file_ = -1; }
  LockFile& operator=(LockFile&& other) noexcept;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  ~LockFile() { release(); }

  // True until release (or a move) gives the lock back.
  bool held() const { return file_ != -1; }
  // Gives the lock back and closes the file; nothing when it is not held.
  void release();
  // Replaces the file's content with this process's id, for whoever looks at the file (the lock
  // is what counts). Nothing when it was written, else the system's reason. Only while held.
  std::optional<std::string> write_process_id();

 private:
  explicit LockFile(std::intptr_t file) : file_(file) {}
  std::intptr_t file_ = -1;  // a file descriptor, or a HANDLE on Windows; -1 when not held
};

namespace detail {
// The platform's part (lock_file_posix.cpp, lock_file_win.cpp), in the terms of LockFile.
std::optional<std::intptr_t> open_locked(const std::filesystem::path& path,
                                         std::filesystem::perms permissions);
void unlock_and_close(std::intptr_t file);
std::optional<std::string> write_process_id(std::intptr_t file);
}  // namespace detail

}  // namespace qox::support
