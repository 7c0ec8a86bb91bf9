// The computer's phone-lease folder on POSIX systems: one private folder per user.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "agent/phone_lease.hpp"
#include "agent/support/env.hpp"

namespace qox {
namespace {

// `path` as a private folder of ours: made (0700) when missing; refused when it is a symlink or
// no folder, or belongs to someone else; its mode tightened to 0700 when it is ours but open.
bool private_folder(const std::filesystem::path& path, std::string& why) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    why = path.string() + "：" + std::strerror(errno);
    return false;
  }
  // O_NOFOLLOW: a symlink planted in the folder's place (in /tmp, by anyone) is never followed.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    why = path.string() + "：" +
          (errno == ELOOP || errno == ENOTDIR ? "不是目录（或是符号链接）" : std::strerror(errno));
    return false;
  }
  struct stat info {};
  bool ok = ::fstat(fd, &info) == 0;
  if (!ok) {
    why = path.string() + "：" + std::strerror(errno);
  } else if (info.st_uid != ::geteuid()) {
    why = path.string() + "：属于别的用户";
    ok = false;
  } else if ((info.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0) {
    why = path.string() + "：权限无法收紧（" + std::strerror(errno) + "）";
    ok = false;
  }
  ::close(fd);
  return ok;
}

}  // namespace

std::optional<std::filesystem::path> machine_lease_folder(std::string& why) {
  if (auto given = support::get_env(LEASE_DIR_VARIABLE); given && !given->empty()) {
    const std::filesystem::path path(*given);
    if (!path.is_absolute()) {
      why = std::string(LEASE_DIR_VARIABLE) + " 不是绝对路径：" + *given;
      return std::nullopt;
    }
    if (!private_folder(path, why)) return std::nullopt;
    return path;
  }
  // The user's runtime folder is private and lives as long as the user is logged in: the place
  // for locks. Used only when it is what it should be (ours, private); else a folder of our own.
  if (auto runtime = support::get_env("XDG_RUNTIME_DIR"); runtime && !runtime->empty()) {
    const std::filesystem::path base(*runtime);
    struct stat info {};
    if (base.is_absolute() && ::lstat(base.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
        info.st_uid == ::geteuid() && (info.st_mode & 077) == 0) {
      const auto path = base / "qox-agent-leases";
      if (private_folder(path, why)) return path;
      return std::nullopt;
    }
  }
  const auto path = std::filesystem::path("/tmp") / ("qox-agent-leases-" + std::to_string(::geteuid()));
  if (private_folder(path, why)) return path;
  return std::nullopt;
}

}  // namespace qox
