#pragma once
// Who each phone is and whether it can collect: getprop, pm list packages and the enabled input
// methods, merged into the device record. Best effort: failures only leave fields out.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/support/json.hpp"

namespace qox {

inline constexpr const char* ADB_KEYBOARD_PACKAGE = "com.android.adbkeyboard";

// The fields the probe determined (absent = undetermined). Never throws for adb failures.
Json probe(const std::string& adb_path, const std::string& serial, const std::string& target_package,
           const std::string& ime);

// Time limits of the probe's three adb calls, in seconds (tests shorten them).
struct ProbeTimeouts {
  double getprop = 20;
  double packages = 20;
  double enabled_imes = 10;
};
Json probe(const std::string& adb_path, const std::string& serial, const std::string& target_package,
           const std::string& ime, const ProbeTimeouts& limits);

// adb -s serial shell command...; standard output, or nothing on failure.
std::optional<std::string> _shell(const std::string& adb_path, const std::string& serial,
                                  const std::vector<std::string>& command, int timeout);
Json parse_props(std::string_view text);
std::set<std::string> parse_packages(std::string_view text);
std::set<std::string> parse_enabled_imes(std::string_view text);

// Sentences for people, in the fixed order; an absent member raises no problem.
std::vector<std::string> readiness_problems(const Json& device);

}  // namespace qox
