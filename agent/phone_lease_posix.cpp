// The computer's phone-lease folder on POSIX systems: one private folder per user, found from the
// user the node runs as (its id and its entry in the user database), never from the environment,
// so that a node started by cron, by `sudo -u`, by a service manager or from the desktop finds the
// same folder.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "agent/constants.hpp"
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

// The home folder the user database gives the user this process runs as, when it is an absolute
// path to a folder of that user; nothing otherwise (a system user whose home is "/" or
// "/nonexistent", a database without the user).
std::optional<std::filesystem::path> home_of_user() {
  const long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  while (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
         buffer.size() < (1u << 20))
    buffer.resize(buffer.size() * 2);
  if (found == nullptr || found->pw_dir == nullptr) return std::nullopt;
  const std::filesystem::path home(found->pw_dir);
  struct stat info {};
  if (!home.is_absolute() || ::stat(home.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
      info.st_uid != ::geteuid())
    return std::nullopt;
  return home;
}

}  // namespace

namespace detail {

std::optional<std::filesystem::path> default_lease_folder(const std::optional<std::filesystem::path>& home,
                                                          std::string& why) {
  // In the user's own home: nobody else can put anything there, and it is there whether or not
  // the user is logged in. Its parents are made as XDG's state folder would be (0700).
  if (home) {
    const std::filesystem::path state = *home / ".local" / "state" / DEFAULT_APP_NAME;
    for (const auto& folder : {*home / ".local", *home / ".local" / "state", state})
      if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) break;
    const auto path = state / "leases";
    if (private_folder(path, why)) return path;
    return std::nullopt;
  }
  // A user without a usable home: a folder named after the user's id in /tmp, refused when
  // another user made it first.
  const auto path = std::filesystem::path("/tmp") / ("qox-agent-leases-" + std::to_string(::geteuid()));
  if (private_folder(path, why)) return path;
  return std::nullopt;
}

}  // namespace detail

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
  return detail::default_lease_folder(home_of_user(), why);
}

}  // namespace qox
