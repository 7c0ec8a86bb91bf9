#pragma once
// The command line `qox-agent`, the device listing, and the task half's pick_device / run_task.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/constants.hpp"
#include "agent/support/clock.hpp"
#include "agent/support/json.hpp"

namespace qox {
namespace scraper {
struct AppTables;
}

inline constexpr double ADB_DEVICES_TIMEOUT = 20.0;
inline constexpr int TASK_ATTEMPTS = 3;
inline const char* const EMULATOR_MARKERS[] = {"sdk_gphone", "emulator", "genymotion"};

// The command line; returns the process's exit status (0, 1 or 2).
int main(int argc, char** argv);

// Device records parsed from the output of `adb devices -l`, in line order: `serial`,
// `connection_status` ("online", "offline" or "unauthorized"), `model` (text or null),
// `is_emulator`. Lines in any other state, and anything that is not a device line, are skipped.
Json parse_device_lines(std::string_view text);

// `adb devices -l` (at most `timeout_seconds`), parsed, then every online phone that is not an
// emulator enriched by the readiness probe. A missing or hanging adb logs "adb 不可用：..." and
// gives an empty list; nothing here throws for adb's sake.
Json list_devices(const std::string& adb_path, bool probe_details = true,
                  double timeout_seconds = ADB_DEVICES_TIMEOUT);
// Asked before a phone is probed: a token held for the length of the probe (the phone's lease), or
// null to leave the phone alone (another driver has it; its probe fields stay undetermined).
using ProbeClaim = std::function<std::shared_ptr<void>(const std::string& serial)>;
// The same, probing only the phones `claim` hands out.
Json list_devices(const std::string& adb_path, const ProbeClaim& claim, double timeout_seconds = ADB_DEVICES_TIMEOUT);

// Every listed phone that is online and not an emulator, best first: phones without readiness
// problems, then phones with the target app, then the others, each group in listing order.
std::vector<std::string> ranked_devices(const Json& devices);
// The first of ranked_devices, or nothing.
std::optional<std::string> pick_device(const Json& devices);

// What one scrape gave: exactly one of `snapshot` and `error` is set.
struct TaskOutcome {
  std::optional<Json> snapshot;      // the snapshot's JSON form, with lowest_price
  std::optional<std::string> error;  // the error's message text (may be empty)
  int duration_seconds = 0;          // whole seconds the scrape took
};

// Error text of a run whose id cannot serve as a folder name.
inline constexpr const char* BAD_RUN_ID_ERROR = "任务编号不能用作文件夹名，未采集";

// Runs one task on one phone through the scrape driver, in <output_root>/runs/<run_id>, with
// `adb_path` as the adb program of every scrape command. A run id that is empty, "." or "..", or
// holds "/" or "\" (or ":" on Windows) is refused before any folder is made. Never throws for the
// task's sake: every error becomes the outcome's error text. `clock` (default: the real one)
// measures the duration; `tables` (default: the built-in ones) are the target app's tables.
TaskOutcome run_task(const Json& task, const std::string& adb_path, const std::filesystem::path& output_root,
                     const std::string& device_serial, const std::string& ime = DEFAULT_IME,
                     support::Clock* clock = nullptr,
                     std::shared_ptr<const scraper::AppTables> tables = nullptr);

// Below this much free space on the data folder's disk a task is not started: its dumps and
// screenshot would not fit, and the scrape would fail with a misleading "no such file".
inline constexpr std::uintmax_t MIN_FREE_BYTES = 32ull * 1024 * 1024;
// Free bytes on the disk that holds a path, nothing when unknown. Replaceable for tests.
using FreeSpaceProbe = std::function<std::optional<std::uintmax_t>(const std::filesystem::path&)>;
const FreeSpaceProbe& free_space_probe();
FreeSpaceProbe set_free_space_probe(FreeSpaceProbe probe);

// True for a run id that may be used as the name of its run folder (and of nothing else: it can
// never lead outside runs/).
bool usable_run_id(std::string_view run_id);

}  // namespace qox
