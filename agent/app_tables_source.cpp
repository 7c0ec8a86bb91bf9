/*
 * Serves tables through a shared_ptr to const, so a caller that took a set earlier keeps it intact
 * while refresh() puts another in force. refresh() compares the file's stamp with the one last
 * seen and loads only on a difference. Comparing, loading and swapping share one hold of mutex_,
 * so current() waits while a load runs.
 */
#include "agent/app_tables_source.hpp"

namespace qox {

AppTablesSource::AppTablesSource() : tables_(scraper::builtin_app_tables()) {}

// The stamp is taken before the load, so an edit made in between shows up as a difference at the
// next refresh().
AppTablesSource::AppTablesSource(std::filesystem::path path, bool required)
    : path_(std::move(path)), seen_(stamp_of(*path_)), tables_(scraper::builtin_app_tables()) {
  if (seen_.exists || required)
    tables_ = std::make_shared<const scraper::AppTables>(scraper::load_app_tables(*path_));
}

std::shared_ptr<AppTablesSource> AppTablesSource::open(const std::string& explicit_path,
                                                       const std::filesystem::path& data_dir) {
  if (!explicit_path.empty()) return std::make_shared<AppTablesSource>(explicit_path, true);
  return std::make_shared<AppTablesSource>(data_dir / APP_TABLES_FILE_NAME, false);
}

std::shared_ptr<const scraper::AppTables> AppTablesSource::current() const {
  std::lock_guard lock(mutex_);
  return tables_;
}

AppTablesSource::Stamp AppTablesSource::stamp_of(const std::filesystem::path& path) {
  Stamp stamp;
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  // A file whose status cannot be read counts as missing.
  if (ec || !std::filesystem::exists(status)) return stamp;
  stamp.exists = true;
  stamp.modified = std::filesystem::last_write_time(path, ec);
  if (std::filesystem::is_regular_file(status)) stamp.size = std::filesystem::file_size(path, ec);
  return stamp;
}

std::shared_ptr<const scraper::AppTables> AppTablesSource::refresh(std::optional<Notice>& notice) {
  notice.reset();
  // Comes before the lock because current() takes mutex_ itself, and one thread must not lock a
  // std::mutex twice.
  if (!path_) return current();
  std::lock_guard lock(mutex_);
  const Stamp now = stamp_of(*path_);
  if (now == seen_) return tables_;
  // Recorded before the load, so a file that fails validation is not read again until its stamp
  // changes.
  seen_ = now;
  if (!now.exists) {
    // Tasks go on with what they had; putting the file back (or a fixed one) is picked up again.
    notice = Notice{true, "目标应用表文件不见了，继续用 " + tables_->version + "：" + path_->string()};
    return tables_;
  }
  try {
    tables_ = std::make_shared<const scraper::AppTables>(scraper::load_app_tables(*path_));
    notice = Notice{false, "已换用新的目标应用表 · " + tables_->version};
  } catch (const scraper::AppTablesError& e) {
    notice = Notice{true, "目标应用表的改动不能用，继续用 " + tables_->version + "：" + e.what()};
  }
  return tables_;
}

}  // namespace qox
