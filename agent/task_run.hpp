#pragma once
// Running one task: a task from the cloud becomes a scrape request, run on one phone in the
// task's run folder, and comes back as an outcome to post.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/adb/adb.hpp"
#include "agent/cloud_task.hpp"
#include "agent/constants.hpp"
#include "agent/support/clock.hpp"
#include "agent/support/json.hpp"
#include "agent/support/lock_file.hpp"
#include "agent/support/sleep.hpp"

namespace qox {
namespace scraper {
struct AppTables;
}

inline constexpr int TASK_ATTEMPTS = 3;

// What one scrape gave: exactly one of `snapshot` and `error` is set.
struct TaskOutcome {
  std::optional<Json> snapshot;      // the snapshot's JSON form, with lowest_price
  std::optional<std::string> error;  // the error's message text (may be empty)
  int duration_seconds = 0;          // whole seconds the scrape took
};

// The folder under the output root that holds one folder per run.
inline constexpr const char* RUNS_FOLDER = "runs";
// <output_root>/runs: where the run folders are.
std::filesystem::path runs_folder(const std::filesystem::path& output_root);
// <output_root>/runs/<run_id>: the run's folder (its attempts, its outbox records, its marker and
// its lock). Only for a run id that usable_run_id accepts.
std::filesystem::path run_folder(const std::filesystem::path& output_root, const std::string& run_id);

// Error text of a run whose id cannot serve as a folder name.
inline constexpr const char* BAD_RUN_ID_ERROR = "任务编号不能用作文件夹名，未采集";

// Runs one task on one phone through the scrape driver, in <output_root>/runs/<run_id>, with
// `adb_path` as the adb program of every scrape command. A run id that usable_run_id refuses is
// refused before any folder is made. Never throws for the task's sake: every error (a missing
// entry among them, see missing_entry) becomes the outcome's error text. `clock` (default: the
// real one) measures the duration; `tables` (default: the built-in ones) are the target app's
// tables; `sleeper` (default: the real one) takes every pause of the scrape; `adb` (default: adb_path as a
// child process) carries its adb commands.
TaskOutcome run_task(const CloudTask& task, const std::string& adb_path,
                     const std::filesystem::path& output_root, const std::string& device_serial,
                     const std::string& ime = DEFAULT_IME, support::Clock* clock = nullptr,
                     std::shared_ptr<const scraper::AppTables> tables = nullptr,
                     std::shared_ptr<support::Sleeper> sleeper = nullptr,
                     std::shared_ptr<adb::Adb> adb = nullptr);

// Below this much free space on the data folder's disk a task is not started: its dumps and
// screenshot would not fit, and the scrape would fail with a misleading "no such file".
inline constexpr std::uintmax_t MIN_FREE_BYTES = 32ull * 1024 * 1024;
// Free bytes on the disk that holds a path, nothing when unknown.
using FreeSpaceProbe = std::function<std::optional<std::uintmax_t>(const std::filesystem::path&)>;
namespace testing {
// Replaces how run_task asks for the free space (a test's full disk); returns the probe it replaced.
FreeSpaceProbe set_free_space_probe(FreeSpaceProbe probe);
}  // namespace testing

// The file in a run folder that the task running under that run id holds locked (support::
// LockFile): two tasks with one run id (the cloud handing a run out twice, to two phones) would
// write the same attempt folders at once, and each one's evidence would mix the other's pages.
inline constexpr const char* RUN_LOCK_NAME = "running.lock";
// How often a task waits for another of its run id to end, in seconds of the Runner's clock.
inline constexpr double RUN_LOCK_RETRY_SECONDS = 5.0;
// Takes the run id's lock in <output_root>/runs/<run_id>/ (making the folder): nothing while
// another task of that run id runs, in this process or another with the same data folder. A run
// id that cannot name a folder, or a lock file that cannot be made, gives a lock not held: such a
// task fails before it makes any folder, or where its run folder cannot be made.
std::optional<support::LockFile> try_lock_run(const std::filesystem::path& output_root,
                                              const std::string& run_id);

// True for a run id that may be used as the name of its run folder (and of nothing else: it can
// never lead outside runs/). An id that is empty, "." or "..", or holds "/", "\" or NUL (or ":"
// on Windows) is refused.
bool usable_run_id(std::string_view run_id);

}  // namespace qox
