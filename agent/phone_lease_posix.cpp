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

// `path` as a private folder of ours: made (0700) when missing; refused (LeaseFolderError) when it
// is a symlink or no folder, or belongs to someone else; its mode tightened to 0700 when it is ours
// but open. Returns `path`.
std::filesystem::path private_folder(const std::filesystem::path& path) {
  const auto refused = [&path](const std::string& why) {
    return LeaseFolderError(path.string() + "：" + why);
  };
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) throw refused(std::strerror(errno));
  // O_NOFOLLOW: a symlink planted in the folder's place (in /tmp, by anyone) is never followed.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    throw refused(errno == ELOOP || errno == ENOTDIR ? "不是目录（或是符号链接）" : std::strerror(errno));
  struct stat info {};
  std::optional<std::string> why;
  if (::fstat(fd, &info) != 0) {
    why = std::strerror(errno);
  } else if (info.st_uid != ::geteuid()) {
    why = "属于别的用户";
  } else if ((info.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0) {
    why = std::string("权限无法收紧（") + std::strerror(errno) + "）";
  }
  ::close(fd);
  if (why) throw refused(*why);
  return path;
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

std::filesystem::path default_lease_folder(const std::optional<std::filesystem::path>& home) {
  // In the user's own home: nobody else can put anything there, and it is there whether or not
  // the user is logged in. Its parents are made as XDG's state folder would be (0700).
  if (home) {
    const std::filesystem::path state = *home / ".local" / "state" / DEFAULT_APP_NAME;
    for (const auto& folder : {*home / ".local", *home / ".local" / "state", state})
      if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) break;
    return private_folder(state / "leases");
  }
  // A user without a usable home: a folder named after the user's id in /tmp, refused when
  // another user made it first.
  return private_folder(std::filesystem::path("/tmp") / ("qox-agent-leases-" + std::to_string(::geteuid())));
}

}  // namespace detail

std::filesystem::path machine_lease_folder() {
  if (auto given = support::get_env(LEASE_DIR_VARIABLE); given && !given->empty()) {
    const std::filesystem::path path(*given);
    if (!path.is_absolute())
      throw LeaseFolderError(std::string(LEASE_DIR_VARIABLE) + " 不是绝对路径：" + *given);
    return private_folder(path);
  }
  return detail::default_lease_folder(home_of_user());
}

}  // namespace qox
