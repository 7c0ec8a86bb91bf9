/*
 * Keeps the lock's ownership state and leaves the system calls to detail; -1 in file_ marks a lock
 * that holds nothing.
 */
#include "agent/support/lock_file.hpp"

namespace qox::support {

std::optional<LockFile> LockFile::try_lock(const std::filesystem::path& path,
                                           std::filesystem::perms permissions) {
  auto file = detail::open_locked(path, permissions);
  if (!file) return std::nullopt;
  return LockFile(*file);
}

LockFile& LockFile::operator=(LockFile&& other) noexcept {
  if (this != &other) {
    // The lock held so far goes back first, since overwriting file_ would leave that file open.
    release();
    file_ = other.file_;
    other.file_ = -1;
  }
  return *this;
}

void LockFile::release() {
  if (file_ != -1) detail::unlock_and_close(file_);
  file_ = -1;
}

std::optional<std::string> LockFile::write_process_id() { return detail::write_process_id(file_); }

}  // namespace qox::support
