// Lock files on POSIX systems: flock(2) on a descriptor opened close-on-exec.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "agent/support/lock_file.hpp"

namespace qox::support::detail {

std::optional<std::intptr_t> open_locked(const std::filesystem::path& path,
                                         std::filesystem::perms permissions) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, static_cast<mode_t>(permissions));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw LockFileError(std::strerror(errno));
  int rc = 0;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    ::close(fd);
    return std::nullopt;
  }
  return fd;
}

// Closing gives the lock back: the descriptor is the only one on its open file description (no
// child inherits it), so no explicit LOCK_UN is needed, and leaving it out lets the tests see a
// descriptor that leaked into a child.
void unlock_and_close(std::intptr_t file) { ::close(static_cast<int>(file)); }

std::optional<std::string> write_process_id(std::intptr_t file) {
  const int fd = static_cast<int>(file);
  const std::string pid = std::to_string(::getpid());
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()))
    return std::string(std::strerror(errno));
  return std::nullopt;
}

}  // namespace qox::support::detail
