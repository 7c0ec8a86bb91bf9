#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "agent/gui/single_instance.hpp"
#include "agent/support/log.hpp"

namespace qox::gui::detail {

std::optional<LockHandle> lock_file(const std::filesystem::path& path) {
  auto logger = support::get_logger("qox.gui.single");
  // Read and append, created when missing, never truncated on open; close-on-exec so that no
  // child (adb starts a server that outlives it) inherits the lock.
  const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    logger->warn("无法创建锁文件，跳过单实例检查：{}", std::strerror(errno));
    return LockHandle();
  }
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    ::close(fd);
    return std::nullopt;
  }
  LockHandle handle(fd);
  const std::string pid = std::to_string(::getpid());
  if (::lseek(fd, 0, SEEK_SET) < 0 || ::ftruncate(fd, 0) != 0 ||
      ::write(fd, pid.data(), pid.size()) != static_cast<ssize_t>(pid.size()))
    // The lock holds all the same; only the recorded process id is missing.
    logger->warn("锁文件写不进进程号：{}", std::strerror(errno));
  return handle;
}

void close_file(std::intptr_t file) { ::close(static_cast<int>(file)); }

}  // namespace qox::gui::detail
