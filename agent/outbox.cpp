#include "agent/outbox.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <system_error>

#include "agent/support/files.hpp"
#include "agent/support/log.hpp"

namespace qox {
namespace fs = std::filesystem;

namespace {

constexpr const char* FILE_PREFIX = "pending_";
constexpr const char* FILE_SUFFIX = ".json";

auto logger() { return support::get_logger("qox.runner"); }

// A run id that can safely name a folder directly under runs/.
bool usable_folder_name(const std::string& run_id) {
  return !run_id.empty() && run_id != "." && run_id != ".." &&
         run_id.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos;
}

// One file per record, so a run id that comes again never overwrites a record still waiting.
std::string file_name(const std::string& kind, std::uint64_t sequence) {
  return FILE_PREFIX + kind + "_" + std::to_string(sequence) + FILE_SUFFIX;
}

bool looks_like_record_file(const fs::path& path) {
  const std::string name = path.filename().string();
  return name.size() > std::char_traits<char>::length(FILE_PREFIX) + std::char_traits<char>::length(FILE_SUFFIX) &&
         name.starts_with(FILE_PREFIX) && name.ends_with(FILE_SUFFIX);
}

std::string utc_now_text() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&now, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

// Reads one stored record; nothing (with a warning) when the file cannot be used.
std::optional<PendingRecord> read_record(const fs::path& path) {
  try {
    const Json stored = Json::parse(support::read_file(path));
    const auto& kind = stored.at("kind");
    const auto& sequence = stored.at("sequence");
    const auto& run_id = stored.at("run_id");
    if (!kind.is_string() || (kind != "result" && kind != "failure")) throw std::runtime_error("unknown kind");
    if (!sequence.is_number_unsigned()) throw std::runtime_error("sequence is not a whole number");
    if (!run_id.is_string()) throw std::runtime_error("run_id is not text");
    PendingRecord record;
    record.run_id = run_id.get<std::string>();
    record.kind = kind.get<std::string>();
    record.body = stored.at("body");
    record.sequence = sequence.get<std::uint64_t>();
    record.file = path;
    return record;
  } catch (const std::exception& e) {
    logger()->warn("待补传记录无法读取，已跳过：{}（{}）", path.string(), e.what());
    return std::nullopt;
  }
}

}  // namespace

Outbox::Outbox(fs::path output_root) : output_root_(std::move(output_root)) {
  const fs::path runs = output_root_ / "runs";
  std::error_code ec;
  if (!fs::is_directory(runs, ec)) return;
  for (fs::directory_iterator run(runs, ec), end; !ec && run != end; run.increment(ec)) {
    std::error_code inner;
    if (!run->is_directory(inner)) continue;
    for (fs::directory_iterator file(run->path(), inner), fend; !inner && file != fend; file.increment(inner)) {
      if (!looks_like_record_file(file->path()) || !file->is_regular_file(inner)) continue;
      if (auto record = read_record(file->path())) records_.push_back(std::move(*record));
    }
    if (inner) logger()->warn("运行目录无法读取：{}（{}）", run->path().string(), inner.message());
  }
  if (ec) logger()->warn("运行目录无法读取：{}（{}）", runs.string(), ec.message());
  std::sort(records_.begin(), records_.end(), [](const PendingRecord& a, const PendingRecord& b) {
    return a.sequence != b.sequence ? a.sequence < b.sequence : *a.file < *b.file;
  });
  if (!records_.empty()) {
    next_sequence_ = records_.back().sequence + 1;
    logger()->info("有 {} 条结果待补传", records_.size());
  }
}

PendingRecord Outbox::put(const std::string& run_id, const std::string& kind, const Json& body) {
  PendingRecord record{run_id, kind, body, next_sequence_++, std::nullopt};
  if (usable_folder_name(run_id)) {
    const fs::path folder = output_root_ / "runs" / run_id;
    const fs::path path = folder / file_name(kind, record.sequence);
    Json stored = Json::object();
    stored["kind"] = kind;
    stored["sequence"] = record.sequence;
    stored["created_at"] = utc_now_text();
    stored["run_id"] = run_id;
    stored["body"] = body;
    try {
      fs::create_directories(folder);
      support::write_file_atomic(path, stored.dump(2, ' ', false, Json::error_handler_t::replace));
      record.file = path;
    } catch (const std::exception& e) {
      // Still posted from memory; only a restart before the cloud takes it would lose it.
      logger()->warn("结果无法存入本地，仅保留在内存中：{}（{}）", path.string(), e.what());
    }
  }
  records_.push_back(record);
  return record;
}

std::vector<PendingRecord> Outbox::pending() const { return records_; }

void Outbox::remove(const PendingRecord& record) {
  const auto it = std::find_if(records_.begin(), records_.end(),
                               [&](const PendingRecord& r) { return r.sequence == record.sequence && r.file == record.file; });
  if (it == records_.end()) return;
  if (it->file) {
    std::error_code ec;
    fs::remove(*it->file, ec);
    if (ec) logger()->warn("待补传记录无法删除：{}（{}）", it->file->string(), ec.message());
  }
  records_.erase(it);
}

}  // namespace qox
