#include "agent/task_run.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "agent/platform_support.hpp"
#include "agent/scraper/scrape_driver.hpp"
#include "agent/scraper/snapshot.hpp"

namespace qox {

namespace {
FreeSpaceProbe& current_free_space_probe() {
  static FreeSpaceProbe probe = [](const std::filesystem::path& path) -> std::optional<std::uintmax_t> {
    std::error_code ec;
    const auto info = std::filesystem::space(path, ec);
    if (ec) return std::nullopt;
    return info.available;
  };
  return probe;
}
}  // namespace

namespace testing {

// Returns the old probe so the caller can put it back. There is no lock, so swap it only while no
// task is running.
FreeSpaceProbe set_free_space_probe(FreeSpaceProbe probe) {
  FreeSpaceProbe previous = current_free_space_probe();
  current_free_space_probe() = std::move(probe);
  return previous;
}

}  // namespace testing

std::filesystem::path runs_folder(const std::filesystem::path& output_root) {
  return output_root / RUNS_FOLDER;
}

std::filesystem::path run_folder(const std::filesystem::path& output_root, const std::string& run_id) {
  return runs_folder(output_root) / run_id;
}

bool usable_run_id(std::string_view run_id) { return platform::usable_folder_name(platform_name(), run_id); }

std::optional<support::LockFile> try_lock_run(const std::filesystem::path& output_root,
                                              const std::string& run_id) {
  if (!usable_run_id(run_id)) return support::LockFile();
  const std::filesystem::path folder = run_folder(output_root, run_id);
  try {
    std::filesystem::create_directories(folder);
    return support::LockFile::try_lock(
        folder / RUN_LOCK_NAME, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  } catch (const std::exception&) {
    return support::LockFile();
  }
}

TaskOutcome run_task(const CloudTask& task, const std::string& adb_path,
                     const std::filesystem::path& output_root, const std::string& device_serial,
                     const std::string& ime, support::Clock* clock,
                     std::shared_ptr<const scraper::AppTables> tables,
                     std::shared_ptr<support::Sleeper> sleeper, std::shared_ptr<adb::Adb> adb) {
  std::shared_ptr<support::Clock> real;
  if (!clock) {
    real = support::system_clock();
    clock = real.get();
  }

  TaskOutcome outcome;
  if (!usable_run_id(task.run_id)) {
    outcome.error = BAD_RUN_ID_ERROR;
    return outcome;
  }
  const std::filesystem::path folder = run_folder(output_root, task.run_id);
  try {
    std::filesystem::create_directories(folder);
  } catch (const std::exception& e) {
    outcome.error = std::string("无法创建运行目录：") + e.what();
    return outcome;
  }

  // A full disk shows up deep in the scrape as a file that "does not exist"; name the real cause.
  const auto low_space = [&folder]() -> std::optional<std::string> {
    const auto available = current_free_space_probe()(folder);
    if (!available || *available >= MIN_FREE_BYTES) return std::nullopt;
    return "数据目录所在的磁盘快满了（只剩 " + std::to_string(*available / (1024 * 1024)) +
           " MB），存不下采集现场：" + folder.string();
  };
  if (auto full = low_space()) {
    outcome.error = *full;
    return outcome;
  }

  const double start = clock->monotonic();
  try {
    if (auto missing = missing_entry(task)) throw std::runtime_error(*missing);
    scraper::ScrapeRequest request;
    request.entry_type = *task.entry_type;
    request.entry_value = *task.entry_value;
    request.output_dir = folder;
    request.device_id = device_serial;
    // The adb the node was started with, whatever ADB_PATH says.
    if (!adb_path.empty()) request.adb_path = adb_path;
    request.adb_keyboard_ime = ime;
    request.attempts = TASK_ATTEMPTS;
    request.app_tables = std::move(tables);
    request.sleeper = std::move(sleeper);
    request.adb = std::move(adb);
    outcome.snapshot = scraper::snapshot_json(scraper::run_scrape(request));
  } catch (const std::exception& e) {
    outcome.error = e.what();
  } catch (...) {
    outcome.error = "";
  }
  if (outcome.error) {
    if (auto full = low_space()) outcome.error = *full + "（" + *outcome.error + "）";
  }
  const double elapsed = std::trunc(clock->monotonic() - start);
  outcome.duration_seconds = static_cast<int>(std::clamp(elapsed, 0.0, 2147483647.0));
  return outcome;
}

}  // namespace qox
