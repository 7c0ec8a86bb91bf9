// File system calls on POSIX systems.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "agent/support/file_io.hpp"

namespace qox::support::file_io {
namespace {

// Gives FileError both the full sentence and the system's bare reason.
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
    // A negative number means that open failed or that close() has already run.
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the result (a delayed write error can show up only here).
  int close() {
    const int rc = ::close(fd_);
    // Forgotten even when close fails: the number may already belong to another file, which a
    // second close in the destructor would hit.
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
  // Reads until end of file without asking for the size, so a file that grows meanwhile is still
  // followed. A call interrupted by a signal (EINTR) is repeated.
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

namespace {

FileRefused::Kind kind_of(mode_t mode) {
  using Kind = FileRefused::Kind;
  if (S_ISREG(mode)) return Kind::regular;
  if (S_ISDIR(mode)) return Kind::folder;
  if (S_ISFIFO(mode)) return Kind::pipe;
  if (S_ISCHR(mode) || S_ISBLK(mode)) return Kind::device;
  if (S_ISSOCK(mode)) return Kind::socket;
  if (S_ISLNK(mode)) return Kind::link;
  return Kind::other;
}

[[noreturn]] void refuse_for(const std::filesystem::path& path, int error) {
  using Reason = FileRefused::Reason;
  using Kind = FileRefused::Kind;
  if (error == ENOENT || error == ENOTDIR) throw FileRefused(path, Reason::missing, Kind::other, "");
  if (error == EACCES || error == EPERM) throw FileRefused(path, Reason::denied, Kind::other, "");
  if (error == ENXIO) throw FileRefused(path, Reason::not_regular, Kind::socket, "");
  throw FileRefused(path, Reason::unreadable, Kind::other, std::strerror(error));
}

}  // namespace

std::string read_regular(const std::filesystem::path& path, const ReadRules& rules) {
  using Reason = FileRefused::Reason;
  using Kind = FileRefused::Kind;
  const std::size_t max_bytes = rules.max_bytes;
  // What the path names, before anything is opened: opening a device may do something by itself
  // (a tape rewinds, a watchdog arms), and a FIFO or a device is never what the programs read.
  struct stat named {};
  if ((rules.follow_links ? ::stat(path.c_str(), &named) : ::lstat(path.c_str(), &named)) != 0)
    refuse_for(path, errno);
  if (!S_ISREG(named.st_mode)) throw FileRefused(path, Reason::not_regular, kind_of(named.st_mode), "");
  if (static_cast<std::uintmax_t>(named.st_size) > max_bytes)
    throw FileRefused(path, Reason::too_large, Kind::regular, "", max_bytes);
  // O_NONBLOCK: should a FIFO be swapped in after the look above, opening it does not wait for a
  // writer (nor a serial line for its carrier); O_NOCTTY: a terminal never becomes ours; O_NOFOLLOW
  // where links are refused. None of them changes how a regular file is read.
  const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (rules.follow_links ? 0 : O_NOFOLLOW);
  Fd fd(::open(path.c_str(), flags));
  if (fd.get() < 0) {
    if (errno == ELOOP && !rules.follow_links) throw FileRefused(path, Reason::not_regular, Kind::link, "");
    refuse_for(path, errno);
  }
  // The file opened is what counts: the path may have changed since it was looked at.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    throw FileRefused(path, Reason::unreadable, Kind::other, std::strerror(errno));
  if (!S_ISREG(st.st_mode)) throw FileRefused(path, Reason::not_regular, kind_of(st.st_mode), "");
  if (rules.owner_only) {
    if (st.st_uid != ::geteuid()) throw FileRefused(path, Reason::not_ours, Kind::regular, "");
    if ((st.st_mode & 077) != 0) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
      throw FileRefused(path, Reason::open_to_others, Kind::regular, mode);
    }
  }
  if (st.st_size < 0 || static_cast<std::uintmax_t>(st.st_size) > max_bytes)
    throw FileRefused(path, Reason::too_large, Kind::regular, "", max_bytes);
  // One byte beyond the cap tells a file that grew while being read.
  std::string data(static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t got = 0;
  for (;;) {
    if (got == data.size()) {
      if (data.size() > max_bytes) throw FileRefused(path, Reason::too_large, Kind::regular, "", max_bytes);
      data.resize(std::min(data.size() * 2, max_bytes + 1));
    }
    const ssize_t n = ::read(fd.get(), data.data() + got, data.size() - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n == 0) {
      data.resize(got);
      return data;
    } else if (errno != EINTR) {
      throw FileRefused(path, Reason::unreadable, Kind::regular, std::strerror(errno));
    }
  }
}

void write(const std::filesystem::path& path, std::string_view bytes, Create create, Readers readers,
           bool flush) {
  const int how = create == Create::exclusive ? O_EXCL : O_TRUNC;
  // The mode counts only when the file is created, and the umask may narrow it; a truncated file
  // keeps its own.
  const mode_t mode = readers == Readers::owner_only ? 0600 : 0644;
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | how, mode));
  if (fd.get() < 0) throw file_error("cannot create", path, errno);
  while (!bytes.empty()) {
    // The system may take fewer bytes than offered, so the loop drops what was written and offers
    // the rest.
    const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw file_error("cannot write", path, errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (flush && ::fsync(fd.get()) != 0) throw file_error("cannot flush", path, errno);
  // Closed explicitly because the destructor would discard the error.
  if (fd.close() != 0) throw file_error("cannot write", path, errno);
}

void replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Works only within one file system; rename fails across two.
  if (std::rename(from.c_str(), to.c_str()) != 0) throw file_error("cannot replace", to, errno);
}

void remove_quietly(const std::filesystem::path& path) noexcept { ::unlink(path.c_str()); }

}  // namespace qox::support::file_io
