#pragma once
// The host platform: the one place in the node core that asks which system it runs on.
//
// Every helper has a Windows branch ("win32"), a macOS branch ("darwin") and one for every other
// system. The branch logic (paths, lookup order) lives in the pure functions of
// `qox::platform`, which take the platform identifier and the environment as a `HostEnv`, so
// each branch can be exercised on any build host; the top-level helpers feed them the real host.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/constants.hpp"

namespace qox {

// "win32" on Windows, "darwin" on macOS, "linux" on Linux (the heartbeat's `platform`).
std::string platform_name();
// The system's name and release joined by one blank, e.g. "Linux 6.1.0-18-amd64".
std::string platform_release();
// The adb program to use, or nothing: ADB_PATH when it names something that exists, then `adb`
// on the search path, then the system's usual install locations.
std::optional<std::string> adb_executable();
// The per-user data directory, created with its missing parents on every call. Throws
// std::filesystem::filesystem_error when it cannot be created.
std::filesystem::path data_dir(const std::string& app_name = DEFAULT_APP_NAME);
// QOX_DEFAULT_SERVER when set and not empty, else the build's DEFAULT_SERVER. Both entries take
// their default cloud address from here.
std::string default_server();
// The variable that names the input method the node types through in place of DEFAULT_IME.
inline constexpr const char* IME_VARIABLE = "ADB_KEYBOARD_IME";
// ADB_KEYBOARD_IME when set (even empty), else DEFAULT_IME; read at each call. The command line's
// --ime default, the desktop client's Runner and remedies, and every probe take it from here.
std::string default_ime();

// Calls `handler` (on a watcher thread of its own, never in signal context) for every SIGINT,
// SIGTERM and, where the platform has it, SIGBREAK. A later call replaces the handler. A signal
// that cannot be installed is skipped; this never fails.
void install_signal_handlers(std::function<void()> handler);
// Makes standard output and standard error carry UTF-8 (a no-op where they are byte streams).
void force_utf8_output();
// The largest file read_private_file reads: a secret such as a node token is a few dozen bytes.
inline constexpr std::size_t MAX_PRIVATE_FILE_BYTES = 64 * 1024;
// The contents of a file that holds a secret, such as the node token of an unattended run, read as
// every file is (support::read_regular_file, at most MAX_PRIVATE_FILE_BYTES). Throws
// std::runtime_error, with a sentence for the user naming the file, when the file cannot be read
// or is no regular file, and, where files have owners and modes, when another user owns it or its
// group or others have any access to it (the token would be readable by them, or replaceable).
// Checked on the one opened file, so the file checked is the file read.
std::string read_private_file(const std::filesystem::path& path);

namespace platform {

// What the branch logic reads from the host. Tests build one by hand for any platform.
struct HostEnv {
  std::string platform;  // platform identifier, as platform_name() gives it
  std::string home;      // the user's home directory
  std::function<std::optional<std::string>(const std::string&)> getenv;
  // True when a file or directory exists at the path.
  std::function<bool(const std::string&)> exists;
  // True when the path is a program that can be run (for the search-path lookup).
  std::function<bool(const std::string&)> is_executable;
};

// The real host.
HostEnv current_host();

bool is_windows(std::string_view platform);  // the identifier begins with "win"
bool is_macos(std::string_view platform);    // the identifier is "darwin"

// `a` and `b` joined with the platform's path separator.
std::string join(std::string_view platform, std::string_view a, std::string_view b);
// The system's usual adb locations, in lookup order.
std::vector<std::string> default_adb_locations(const HostEnv& env);
// A program on the search path (PATH; on Windows with the PATHEXT extensions), or nothing.
std::optional<std::string> which(const std::string& program, const HostEnv& env);
// adb_executable()'s lookup over `env`.
std::optional<std::string> find_adb(const HostEnv& env);
// The folder under which data_dir() makes its app folder.
std::string data_base_dir(const HostEnv& env);
// "{system name} {release}" from the platform identifier and the release the system reports.
std::string release_text(std::string_view platform, std::string_view system_name, std::string_view release);
// True for a name that can only ever be one entry inside its folder: not empty, "." or "..", and
// without "/", "\" or NUL (nor ":" on Windows, where it would make a drive-relative path).
bool usable_folder_name(std::string_view platform, std::string_view name);

}  // namespace platform

}  // namespace qox
