#pragma once
// Where the node takes the target app's tables from: the built-in ones, or an override file that
// it watches between tasks, so a corrected file takes effect without a restart.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/scraper/app_tables.hpp"

namespace qox {

// The override file's name in the data directory.
inline constexpr const char* APP_TABLES_FILE_NAME = "target-app.json";

class AppTablesSource {
 public:
  // Built-in tables only; refresh() never changes them.
  AppTablesSource();
  // Watches `path`. A file that is there must validate (scraper::AppTablesError otherwise: the user
  // meant it to be used). A missing file is refused when `required` (the user named it), else the
  // built-in tables are in force until the file appears.
  AppTablesSource(std::filesystem::path path, bool required);

  // The override the command line would use: `explicit_path` when not empty, else
  // <data_dir>/target-app.json (not required).
  static std::shared_ptr<AppTablesSource> open(const std::string& explicit_path,
                                               const std::filesystem::path& data_dir);

  // What a refresh changed, for the activity feed.
  struct Notice {
    bool warning = false;  // true: the file could not be used, the tables in force stay
    std::string message;
  };

  // The tables in force, without looking at the file.
  std::shared_ptr<const scraper::AppTables> current() const;
  // Looks at the file's modification time and size; when they changed since the last look, reads
  // it: tables that validate replace those in force, anything else keeps them. `notice` is set
  // once per change of the file, never when nothing changed. Any thread.
  std::shared_ptr<const scraper::AppTables> refresh(std::optional<Notice>& notice);
  const std::optional<std::filesystem::path>& path() const { return path_; }

 private:
  struct Stamp {
    bool exists = false;
    std::filesystem::file_time_type modified{};
    std::uintmax_t size = 0;
    bool operator==(const Stamp&) const = default;
  };
  static Stamp stamp_of(const std::filesystem::path& path);

  const std::optional<std::filesystem::path> path_;
  mutable std::mutex mutex_;
  Stamp seen_;                                        // guarded by mutex_
  std::shared_ptr<const scraper::AppTables> tables_;  // guarded by mutex_
};

}  // namespace qox
