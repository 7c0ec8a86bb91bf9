#pragma once
// The two remedies the desktop window offers for ADBKeyBoard: switch it on over adb, or tell the
// user how to install it. The node never installs or ships the APK itself.
#include <string>
#include <utility>
#include <vector>

#include "agent/support/json.hpp"
#include "qox/build_config.hpp"

namespace qox {

// Home page of the ADBKeyBoard project, shown next to the install hint. Build setting.
inline constexpr const char* ADB_KEYBOARD_HOME = build::ADB_KEYBOARD_HOME;
// Download address of ADBKeyboard.apk, quoted in the install hint. Build setting.
inline constexpr const char* ADB_KEYBOARD_APK = build::ADB_KEYBOARD_APK;

struct EnableImeResult {
  bool ok = false;
  std::string error;  // empty on success

  // {"ok": ..., "error": ...}, the record the script API answers.
  Json to_json() const;
};

// adb -s serial shell ime enable <ime>, then adb -s serial shell ime set <ime>. Stops at the first
// failure, whose message carries the first 200 characters of adb's combined output. Blocks for
// up to 2 x 20 seconds; keeps no state.
EnableImeResult enable_ime(const std::string& adb_path, const std::string& serial, const std::string& ime);

// The text shown for a phone without ADBKeyBoard (ten lines, no final line feed).
std::string install_hint();

// adb -s serial words...: (exit status was 0, standard output followed directly by standard
// error, trimmed). A program that cannot be started or outlives `timeout` seconds gives
// (false, the failure's text).
std::pair<bool, std::string> _run(const std::string& adb_path, const std::string& serial,
                                  const std::vector<std::string>& words, int timeout = 20);

}  // namespace qox
