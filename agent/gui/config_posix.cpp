/*
 * Replaces a file's content through raw POSIX calls, reporting failures as StorageError with the
 * path and the system's reason.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "agent/gui/config.hpp"

namespace qox::gui {

void write_private_file(const std::filesystem::path& path, std::string_view bytes) {
  auto fail = [&path](int err) {
    throw StorageError("无法写入配置文件 " + path.string() + "：" + std::strerror(err));
  };
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) fail(errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A write may be partial: after 4 of 10 bytes, the next pass sends 6 from offset 4.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close() may change errno.
      const int err = errno;
      ::close(fd);
      fail(err);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 && errno != EINTR) fail(errno);
}

}  // namespace qox::gui
