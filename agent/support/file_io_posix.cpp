// File system calls on POSIX systems.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "agent/support/file_io.hpp"

namespace qox::support::file_io {
namespace {

FileError file_error(const std::string& action, const std::filesystem::path& path, int error) {
  std::string reason = std::strerror(error);
  return FileError(action + " " + path.string() + ": " + reason, reason);
}

// Closes the descriptor on every path out of a scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the result (a delayed write error can show up only here).
  int close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

}  // namespace

std::string read(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw file_error("cannot open", path, errno);
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      data.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return data;
    } else if (errno != EINTR) {
      throw file_error("cannot read", path, errno);
    }
  }
}

void write(const std::filesystem::path& path, std::string_view bytes, Create create, Readers readers,
           bool flush) {
  const int how = create == Create::exclusive ? O_EXCL : O_TRUNC;
  const mode_t mode = readers == Readers::owner_only ? 0600 : 0644;
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | how, mode));
  if (fd.get() < 0) throw file_error("cannot create", path, errno);
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw file_error("cannot write", path, errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (flush && ::fsync(fd.get()) != 0) throw file_error("cannot flush", path, errno);
  if (fd.close() != 0) throw file_error("cannot write", path, errno);
}

void replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) throw file_error("cannot replace", to, errno);
}

void remove_quietly(const std::filesystem::path& path) noexcept { ::unlink(path.c_str()); }

}  // namespace qox::support::file_io
