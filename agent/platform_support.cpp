// Branch logic of the host helpers, free of system calls: every branch runs on any build host.
#include "agent/platform_support.hpp"

#include <cstdlib>
#include <stdexcept>

#include "agent/support/files.hpp"

namespace qox {

std::string read_private_file(const std::filesystem::path& path) {
  try {
    return support::read_regular_file(path, support::ReadRules{MAX_PRIVATE_FILE_BYTES, true, true});
  } catch (const support::FileRefused& e) {
    using Reason = support::FileRefused::Reason;
    const std::string name = path.string();
    switch (e.reason()) {
      case Reason::open_to_others:
        throw std::runtime_error(name + " 的权限是 " + e.detail() +
                                 "，同组或其他用户也能访问；请执行 chmod 600 " + name);
      case Reason::not_ours:
        throw std::runtime_error(name + " 不属于当前用户");
      case Reason::too_large:
        throw std::runtime_error(name + " 太大（最多 " + support::size_text(MAX_PRIVATE_FILE_BYTES) +
                                 "），不像令牌文件");
      default:
        throw std::runtime_error(e.what());
    }
  }
}

std::string default_server() {
  const char* value = std::getenv("QOX_DEFAULT_SERVER");
  if (value && *value) return value;
  return DEFAULT_SERVER;
}

std::string default_ime() {
  const char* value = std::getenv(IME_VARIABLE);
  return value ? std::string(value) : std::string(DEFAULT_IME);
}

std::optional<std::string> adb_executable() { return platform::find_adb(platform::current_host()); }

namespace platform {

namespace {

// An environment variable that names a base folder; an empty value counts as absent, since an
// empty base would silently turn into the working directory.
std::optional<std::string> folder_var(const HostEnv& env, const std::string& name) {
  auto value = env.getenv(name);
  if (value && !value->empty()) return value;
  return std::nullopt;
}

std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    auto pos = text.find(sep, start);
    parts.emplace_back(
        text.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return parts;
}

std::string lower_ascii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

}  // namespace

bool is_windows(std::string_view platform) { return platform.substr(0, 3) == "win"; }
bool is_macos(std::string_view platform) { return platform == "darwin"; }

std::string join(std::string_view platform, std::string_view a, std::string_view b) {
  const char sep = is_windows(platform) ? '\\' : '/';
  std::string out(a);
  if (!out.empty() && out.back() != sep && out.back() != '/') out += sep;
  out += b;
  return out;
}

std::vector<std::string> default_adb_locations(const HostEnv& env) {
  const auto& p = env.platform;
  if (is_windows(p)) {
    auto local = folder_var(env, "LOCALAPPDATA").value_or(join(p, join(p, env.home, "AppData"), "Local"));
    return {join(p, local, "Android\\Sdk\\platform-tools\\adb.exe"), "C:/Android/platform-tools/adb.exe",
            "C:/platform-tools/adb.exe"};
  }
  if (is_macos(p))
    return {join(p, env.home, "Library/Android/sdk/platform-tools/adb"), "/opt/homebrew/bin/adb",
            "/usr/local/bin/adb"};
  return {join(p, env.home, "Android/Sdk/platform-tools/adb"), "/usr/bin/adb", "/usr/local/bin/adb"};
}

std::optional<std::string> which(const std::string& program, const HostEnv& env) {
  const bool windows = is_windows(env.platform);
  auto path = env.getenv("PATH");
  if (!path) path = windows ? std::string() : std::string("/bin:/usr/bin");

  std::vector<std::string> names;
  if (windows) {
    // A name that already carries one of the run-able extensions is tried as it is first.
    auto pathext = env.getenv("PATHEXT").value_or(".COM;.EXE;.BAT;.CMD");
    auto exts = split(pathext, ';');
    for (const auto& ext : exts) {
      if (!ext.empty() && program.size() > ext.size() &&
          lower_ascii(program.substr(program.size() - ext.size())) == lower_ascii(ext)) {
        names.push_back(program);
        break;
      }
    }
    // Windows file names ignore case; the lower-case form reads like the file's usual name.
    for (const auto& ext : exts)
      if (!ext.empty()) names.push_back(program + lower_ascii(ext));
  } else {
    names.push_back(program);
  }

  // Empty entries are skipped: they would mean the working directory, and the node must not run
  // whatever program called adb happens to lie there.
  for (const auto& dir : split(*path, windows ? ';' : ':')) {
    if (dir.empty()) continue;
    for (const auto& name : names) {
      auto candidate = join(env.platform, dir, name);
      if (windows ? env.exists(candidate) : env.is_executable(candidate)) return candidate;
    }
  }
  return std::nullopt;
}

std::optional<std::string> find_adb(const HostEnv& env) {
  if (auto given = env.getenv("ADB_PATH"); given && !given->empty() && env.exists(*given)) return given;
  if (auto on_path = which("adb", env)) return on_path;
  for (const auto& candidate : default_adb_locations(env))
    if (env.exists(candidate)) return candidate;
  return std::nullopt;
}

std::string data_base_dir(const HostEnv& env) {
  const auto& p = env.platform;
  if (is_windows(p))
    return folder_var(env, "APPDATA").value_or(join(p, join(p, env.home, "AppData"), "Roaming"));
  if (is_macos(p)) return join(p, env.home, "Library/Application Support");
  return folder_var(env, "XDG_DATA_HOME").value_or(join(p, env.home, ".local/share"));
}

std::string release_text(std::string_view platform, std::string_view system_name, std::string_view release) {
  std::string name(system_name);
  if (is_windows(platform))
    name = "Windows";
  else if (is_macos(platform))
    name = "Darwin";
  else if (platform == "linux")
    name = "Linux";
  return name + " " + std::string(release);
}

bool usable_folder_name(std::string_view platform, std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // A NUL would cut the name short at the system call, so two names could share a folder.
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return false;
  if (is_windows(platform) && name.find(':') != std::string_view::npos) return false;
  return true;
}

}  // namespace platform

}  // namespace qox
