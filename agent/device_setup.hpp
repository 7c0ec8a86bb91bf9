#pragma once
// The two remedies the desktop window offers for ADBKeyBoard: switch it on over adb, or tell the
// user how to install it. The node never installs or ships the APK itself.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/adb/adb.hpp"
#include "qox/build_config.hpp"

namespace qox {

// Home page of the ADBKeyBoard project, shown next to the install hint. Build setting.
inline constexpr const char* ADB_KEYBOARD_HOME = build::ADB_KEYBOARD_HOME;
// Download address of ADBKeyboard.apk, quoted in the install hint. Build setting.
inline constexpr const char* ADB_KEYBOARD_APK = build::ADB_KEYBOARD_APK;

// A step of setting ADBKeyBoard up that failed; what() says which step and why, in the user's words.
class SetupFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// adb -s serial shell ime enable <ime>, then adb -s serial shell ime set <ime>. Stops at the first
// failure with SetupFailed, whose message carries the first 200 characters of adb's combined output.
// Blocks for up to 2 x 20 seconds; keeps no state.
void enable_ime(adb::Adb& adb, const std::string& serial, const std::string& ime);

// The largest APK the window installs: ADBKeyBoard is tens of kilobytes; anything this big is
// some other file.
inline constexpr std::uintmax_t MAX_APK_BYTES = 20 * 1024 * 1024;
// How long `adb install` may take on a slow USB link.
inline constexpr int INSTALL_SECONDS = 120;

// The newest file named ADBKeyboard*.apk (letter case ignored, so "adbkeyboard (1).apk" counts)
// directly in `folder`; nothing when there is none or the folder cannot be read.
std::optional<std::filesystem::path> newest_adb_keyboard_apk(const std::filesystem::path& folder);
// Why `path` is not an APK the window will install (nothing when it is one): missing, empty, 20 MB
// or more, or not a zip archive (an APK starts with the zip signature "PK\3\4"; a browser's error
// page saved under the APK's name does not).
std::optional<std::string> apk_problem(const std::filesystem::path& path);

// One step of an install, for the window to show while it runs.
struct InstallStep {
  int number = 0;  // 1 to INSTALL_STEPS
  std::string text;
};
inline constexpr int INSTALL_STEPS = 4;

// Installs ADBKeyBoard from `apk` on the phone and switches it on, reporting each step to
// `progress` before it starts: check the file (apk_problem), `adb -s serial install -r apk`,
// `adb -s serial shell pm list packages <package of ime>` to see that the package is there now,
// then enable_ime. Stops at the first failure with SetupFailed, whose message says which step failed
// and carries the first 200 characters of adb's output. Never runs a shell: every word is its own
// argument.
void install_ime_apk(adb::Adb& adb, const std::string& serial, const std::filesystem::path& apk,
                     const std::string& ime, const std::function<void(const InstallStep&)>& progress);

// The text shown for a phone without ADBKeyBoard (ten lines, no final line feed).
std::string install_hint();

}  // namespace qox
