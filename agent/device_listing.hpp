#pragma once
// The phones attached to this computer, as `adb devices -l` lists them: the listing's parser, the
// listing with each usable phone's readiness probe, and the order in which phones are chosen.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/adb/adb.hpp"
#include "agent/support/json.hpp"

namespace qox {

inline constexpr double ADB_DEVICES_TIMEOUT = 20.0;
// A model holding one of these (in any case), or a serial beginning "emulator-", is an emulator.
inline const char* const EMULATOR_MARKERS[] = {"sdk_gphone", "emulator", "genymotion"};

// Device records parsed from the output of `adb devices -l`, in line order: `serial`,
// `connection_status` ("online", "offline" or "unauthorized"), `model` (text or null),
// `is_emulator`. Lines in any other state, and anything that is not a device line, are skipped.
Json parse_device_lines(std::string_view text);

// `adb devices -l` (at most `timeout_seconds`), parsed, then every online phone that is not an
// emulator enriched by the readiness probe. A missing or hanging adb logs "adb 不可用：..." and
// gives an empty list; nothing here throws for adb's sake. A stop (adb::Cancelled) ends it early:
// no listing when it cut the listing, the phones without further probes when it cut a probe.
Json list_devices(adb::Adb& adb, bool probe_details = true, double timeout_seconds = ADB_DEVICES_TIMEOUT);
// Asked before a phone is probed: a token held for the length of the probe (the phone's lease), or
// null to leave the phone alone (another driver has it; its probe fields stay undetermined).
using ProbeClaim = std::function<std::shared_ptr<void>(const std::string& serial)>;
// The same, probing only the phones `claim` hands out.
Json list_devices(adb::Adb& adb, const ProbeClaim& claim, double timeout_seconds = ADB_DEVICES_TIMEOUT);

// True for a device record that is online and not an emulator: a phone the node can drive.
bool usable_phone(const Json& record);

// Every listed phone that is online and not an emulator, best first: phones without readiness
// problems, then phones with the target app, then the others, each group in listing order.
std::vector<std::string> ranked_devices(const Json& devices);

}  // namespace qox
