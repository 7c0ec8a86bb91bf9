// Phone leases on POSIX systems: flock(2). Its locks belong to the open file description, so two
// leases taken in one process exclude each other as two processes do.
#if !defined(_WIN32)

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "agent/phone_lease.hpp"

namespace qox {

struct PhoneLease::Handle {
  int fd = -1;
};

PhoneLease::HandlePtr lock_lease_file(const std::filesystem::path& path) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw std::runtime_error("无法打开手机占用锁 " + path.string() + "：" + std::strerror(errno));
  int rc = 0;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    ::close(fd);
    return nullptr;
  }
  // The holder's process id, for whoever looks at the folder; the lock is what counts.
  const std::string pid = std::to_string(::getpid());
  if (::ftruncate(fd, 0) == 0) {
    [[maybe_unused]] auto written = ::pwrite(fd, pid.data(), pid.size(), 0);
  }
  PhoneLease::HandlePtr handle(new PhoneLease::Handle);
  handle->fd = fd;
  return handle;
}

void PhoneLease::Unlock::operator()(Handle* handle) const {
  if (handle->fd >= 0) {
    ::flock(handle->fd, LOCK_UN);
    ::close(handle->fd);
    handle->fd = -1;
  }
  delete handle;
}

}  // namespace qox

#endif
