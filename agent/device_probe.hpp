#pragma once
// Who each phone is and whether it can collect: getprop, pm list packages and the enabled input
// methods, merged into the device record. Best effort: failures only leave fields out.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/adb/adb.hpp"
#include "agent/support/json.hpp"

namespace qox {

inline constexpr const char* ADB_KEYBOARD_PACKAGE = "com.android.adbkeyboard";

// Time limits of the probe's three adb calls, in seconds (tests shorten them).
struct ProbeTimeouts {
  double getprop = 20;
  double packages = 20;
  double enabled_imes = 10;
};

// The fields the probe determined (absent = undetermined). Never throws for adb failures, except
// adb::Cancelled when the node is stopping.
Json probe(adb::Adb& adb, const std::string& serial, const std::string& target_package,
           const std::string& ime, const ProbeTimeouts& limits = {});

// The wanted properties of `getprop`'s output as device-record fields (brand ... market_name).
Json parse_props(std::string_view text);

// Sentences for people, in the fixed order; an absent member makes no problem.
std::vector<std::string> readiness_problems(const Json& device);

}  // namespace qox
