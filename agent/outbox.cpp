#include "agent/outbox.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <random>
#include <set>
#include <system_error>

#include "agent/support/clock.hpp"
#include "agent/support/files.hpp"
#include "agent/support/log.hpp"
#include "agent/task_run.hpp"

namespace qox {
namespace fs = std::filesystem;

namespace {

constexpr const char* PENDING_PREFIX = "pending_";
constexpr const char* REFUSED_PREFIX = "refused_";
constexpr const char* FILE_SUFFIX = ".json";

auto logger() { return support::get_logger("qox.runner"); }

// One file per record, so a run id that comes again never overwrites a record still waiting.
std::string file_name(const char* prefix, const std::string& kind, std::uint64_t sequence) {
  // Prefix "pending_", kind "result" and sequence 7 give "pending_result_7.json". The refused copy
  // of the same record differs only in its prefix, so the two can stand side by side in one
  // folder.
  return prefix + kind + "_" + std::to_string(sequence) + FILE_SUFFIX;
}

bool named_like(const fs::path& path, const char* prefix) {
  const std::string name = path.filename().string();
  // The strict comparison asks for at least one character between prefix and suffix:
  // "pending_.json" has 13 characters, exactly 8 + 5, and does not match.
  return name.size() > std::char_traits<char>::length(prefix) + std::char_traits<char>::length(FILE_SUFFIX) &&
         name.starts_with(prefix) && name.ends_with(FILE_SUFFIX);
}

std::string utc_now_text() {
  const std::tm tm = support::utc_tm(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()));
  char text[32];
  // With a four-digit year the text takes 20 characters and its terminator, well within the
  // buffer.
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

std::string new_marker_id() {
  // One generator per thread, so ids can be drawn without a lock.
  static thread_local std::mt19937_64 random{std::random_device{}()};
  static constexpr char HEX[] = "0123456789abcdef";
  std::string id;
  // Each of the 16 rounds turns the lowest four bits into one digit, so the 64 bits are used up
  // exactly and come out lowest digit first: 0x1f would give "f1" and then fourteen zeros.
  for (std::uint64_t bits = random(), i = 0; i < 16; ++i, bits >>= 4) id.push_back(HEX[bits & 0xf]);
  return id;
}

// Markers this process wrote whose task is not yet accounted for (any Runner of the process):
// another Outbox of the same process must not report them as left by a killed node.
std::mutex live_mutex;
// Hold live_mutex for as long as the returned reference is in use. The set is built on first use.
std::set<std::string>& live_markers() {
  static std::set<std::string> markers;
  return markers;
}

bool marker_live(const std::string& marker) {
  std::lock_guard lock(live_mutex);
  return live_markers().count(marker) > 0;
}

// Forgetting an id that is not in the set, "" included, does nothing, so callers need not check
// first.
void forget_live(const std::string& marker) {
  std::lock_guard lock(live_mutex);
  live_markers().erase(marker);
}

// Why a file could not be used, for a log line that names the file already.
std::string why(const std::exception& e) {
  if (const auto* refused = dynamic_cast<const support::FileRefused*>(&e)) return refused->reason_text();
  return e.what();
}

// Reads one stored record; nothing (with a warning) when the file cannot be used.
std::optional<PendingRecord> read_record(const fs::path& path) {
  try {
    const Json stored = Json::parse(support::read_regular_file(path, MAX_RECORD_BYTES));
    const auto& kind = stored.at("kind");
    const auto& sequence = stored.at("sequence");
    const auto& run_id = stored.at("run_id");
    if (!kind.is_string() || (kind != "result" && kind != "failure"))
      throw std::runtime_error("unknown kind");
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
    logger()->warn("待补传记录无法读取，已跳过：{}（{}）", path.string(), why(e));
    return std::nullopt;
  }
}

// The marker id a stored record (pending or refused) or a marker was written for, if any.
std::optional<std::string> marker_of(const fs::path& path, std::size_t max_bytes) {
  try {
    const Json stored = Json::parse(support::read_regular_file(path, max_bytes));
    if (auto it = stored.find("marker"); it != stored.end() && it->is_string()) return it->get<std::string>();
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

}  // namespace

Outbox::Outbox(fs::path output_root, const std::function<bool(const std::string&)>& phone_busy)
    : output_root_(std::move(output_root)), phone_busy_(phone_busy) {
  const fs::path runs = runs_folder(output_root_);
  std::error_code ec;
  if (!fs::is_directory(runs, ec)) return;
  std::vector<fs::path> interrupted;
  for (fs::directory_iterator run(runs, ec), end; !ec && run != end; run.increment(ec)) {
    std::error_code inner;
    if (!run->is_directory(inner)) continue;
    for (fs::directory_iterator file(run->path(), inner), fend; !inner && file != fend;
         file.increment(inner)) {
      if (file->path().filename() == TASK_MARKER_NAME) interrupted.push_back(run->path());
      if (!named_like(file->path(), PENDING_PREFIX) || !file->is_regular_file(inner)) continue;
      if (auto record = read_record(file->path())) records_.push_back(std::move(*record));
    }
    if (inner) logger()->warn("运行目录无法读取：{}（{}）", run->path().string(), inner.message());
  }
  if (ec) logger()->warn("运行目录无法读取：{}（{}）", runs.string(), ec.message());
  std::sort(records_.begin(), records_.end(), [](const PendingRecord& a, const PendingRecord& b) {
    return a.sequence != b.sequence ? a.sequence < b.sequence : *a.file < *b.file;
  });
  if (!records_.empty()) next_sequence_ = records_.back().sequence + 1;
  std::sort(interrupted.begin(), interrupted.end());
  prune_ledger();
  for (const fs::path& folder : interrupted)
    if (!recover_interrupted(folder)) deferred_.push_back(folder);
  if (!records_.empty()) logger()->info("有 {} 条结果待补传", records_.size());
}

// Once this object is gone nobody here will account for its unfinished tasks, so their ids stop
// counting as live and another Outbox of the process may report them.
Outbox::~Outbox() {
  for (const std::string& id : issued_) forget_live(id);
}

void Outbox::prune_ledger() {
  auto ledger = read_ledger();
  const auto before = ledger.size();
  std::erase_if(ledger, [this](const std::pair<std::string, std::string>& entry) {
    const fs::path path = run_folder(output_root_, entry.first) / TASK_MARKER_NAME;
    std::error_code ec;
    if (!fs::exists(path, ec)) return true;  // gone at last
    if (entry.second.empty()) return false;
    return marker_of(path, MAX_MARKER_BYTES) != entry.second;  // a newer task's marker stands there now
  });
  if (ledger.size() != before) write_ledger(ledger);
}

bool Outbox::recover_interrupted(const fs::path& run_folder) {
  const fs::path marker_path = run_folder / TASK_MARKER_NAME;
  const std::string run_id = run_folder.filename().string();
  std::string serial;
  std::optional<std::string> marker;
  try {
    const Json stored = Json::parse(support::read_regular_file(marker_path, MAX_MARKER_BYTES));
    if (auto it = stored.find("device_serial"); it != stored.end() && it->is_string())
      serial = it->get<std::string>();
    if (auto it = stored.find("marker"); it != stored.end() && it->is_string())
      marker = it->get<std::string>();
  } catch (const std::exception& e) {
    logger()->warn("任务标记无法读取，按中途退出处理：{}（{}）", marker_path.string(), why(e));
  }
  // This process is running that task (another Runner of it wrote the marker): not ours to report.
  if (marker && marker_live(*marker)) return false;
  // Reported before, but the marker could not be removed: never reported again.
  const auto ledger = read_ledger();
  if (std::find(ledger.begin(), ledger.end(), std::make_pair(run_id, marker.value_or(""))) != ledger.end()) {
    logger()->warn("任务标记已上报过但删不掉，忽略：{}", marker_path.string());
    return true;
  }
  // A phone still driven by someone else: its task may be running in another node right now.
  if (!serial.empty() && phone_busy_ && phone_busy_(serial)) return false;

  // The outcome may already be on disk (the node died between writing it and removing the marker).
  bool reported = false;
  if (marker) {
    std::error_code ec;
    for (fs::directory_iterator file(run_folder, ec), end; !ec && file != end; file.increment(ec)) {
      if (!named_like(file->path(), PENDING_PREFIX) && !named_like(file->path(), REFUSED_PREFIX)) continue;
      if (marker_of(file->path(), MAX_RECORD_BYTES) == marker) reported = true;
    }
  }
  if (!reported) {
    Json body = Json::object();
    body["error"] = INTERRUPTED_TASK_ERROR;
    body["device_serial"] = serial;
    body["duration_seconds"] = 0;
    // An unreadable marker is cleared whatever it holds ("" below).
    const PendingRecord record = put_locked(run_id, "failure", body, marker.value_or(""));
    std::erase(claimed_, record.sequence);  // nobody posts it now: the next resend round will
    logger()->warn("运行 {} 的任务做到一半节点就退出了，将作为失败上报", run_id);
    return true;  // put_locked cleared the marker, or its record will once it is posted
  }
  clear_marker(run_folder, marker);
  return true;
}

void Outbox::recheck_deferred() {
  std::lock_guard lock(mutex_);
  // The predicate may add to records_, but it does not touch deferred_, so the erasing walk stays
  // valid.
  std::erase_if(deferred_, [this](const fs::path& folder) {
    std::error_code ec;
    if (!fs::exists(folder / TASK_MARKER_NAME, ec)) return true;
    return recover_interrupted(folder);
  });
}

void Outbox::clear_marker(const fs::path& run_folder, const std::optional<std::string>& marker) {
  const fs::path path = run_folder / TASK_MARKER_NAME;
  const std::string wanted = marker.value_or("");
  forget_live(wanted);
  std::error_code ec;
  if (!fs::exists(path, ec) && !ec) return;
  const std::optional<std::string> current = marker_of(path, MAX_MARKER_BYTES);
  // A later task of the same run id may have put its own marker there: that one stays.
  if (!wanted.empty() && current && *current != wanted) return;
  fs::remove(path, ec);
  if (!ec) return;
  auto ledger = read_ledger();
  ledger.emplace_back(run_folder.filename().string(), current.value_or(""));
  logger()->warn("任务标记删不掉，已记下它已上报，以后不再上报：{}（{}）", path.string(), ec.message());
  write_ledger(ledger);
}

std::vector<std::pair<std::string, std::string>> Outbox::read_ledger() const {
  std::vector<std::pair<std::string, std::string>> ledger;
  const fs::path path = output_root_ / REPORTED_MARKERS_NAME;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return ledger;
  try {
    const Json stored = Json::parse(support::read_regular_file(path, MAX_LEDGER_BYTES));
    for (const auto& entry : stored.at("markers")) {
      if (entry.is_object() && entry.contains("run") && entry["run"].is_string() &&
          entry.contains("marker") && entry["marker"].is_string())
        ledger.emplace_back(entry["run"].get<std::string>(), entry["marker"].get<std::string>());
    }
  } catch (const std::exception& e) {
    logger()->warn("已上报任务标记的清单无法读取：{}（{}）", path.string(), why(e));
  }
  return ledger;
}

void Outbox::write_ledger(const std::vector<std::pair<std::string, std::string>>& ledger) const {
  const fs::path path = output_root_ / REPORTED_MARKERS_NAME;
  Json markers = Json::array();
  for (const auto& [run, marker] : ledger) markers.push_back(Json{{"run", run}, {"marker", marker}});
  try {
    // An empty ledger is kept as no file at all, which read_ledger reads back as an empty list.
    if (ledger.empty()) {
      fs::remove(path);
      return;
    }
    support::write_file_atomic(
        path, Json{{"markers", markers}}.dump(2, ' ', false, Json::error_handler_t::replace));
  } catch (const std::exception& e) {
    logger()->warn("已上报任务标记的清单无法写入：{}（{}）", path.string(), e.what());
  }
}

std::optional<std::string> Outbox::mark_started(const std::string& run_id, const std::string& device_serial) {
  if (!usable_run_id(run_id)) return std::nullopt;
  const fs::path folder = run_folder(output_root_, run_id);
  const std::string id = new_marker_id();
  Json marker = Json::object();
  marker["run_id"] = run_id;
  marker["device_serial"] = device_serial;
  marker["marker"] = id;
  marker["started_at"] = utc_now_text();
  try {
    fs::create_directories(folder);
    {
      std::lock_guard lock(live_mutex);
      live_markers().insert(id);
    }
    {
      std::lock_guard lock(mutex_);
      issued_.push_back(id);
    }
    support::write_file_atomic(folder / TASK_MARKER_NAME,
                               marker.dump(2, ' ', false, Json::error_handler_t::replace));
    return id;
  } catch (const std::exception& e) {
    forget_live(id);
    logger()->warn("任务标记无法写入：{}（{}）", (folder / TASK_MARKER_NAME).string(), e.what());
    return std::nullopt;
  }
}

PendingRecord Outbox::put(const std::string& run_id, const std::string& kind, const Json& body,
                          const std::optional<std::string>& marker) {
  std::lock_guard lock(mutex_);
  return put_locked(run_id, kind, body, marker);
}

PendingRecord Outbox::put_locked(const std::string& run_id, const std::string& kind, const Json& body,
                                 const std::optional<std::string>& marker) {
  PendingRecord record{run_id, kind, body, next_sequence_++, std::nullopt, std::nullopt};
  if (usable_run_id(run_id)) {
    const fs::path folder = run_folder(output_root_, run_id);
    const fs::path path = folder / file_name(PENDING_PREFIX, kind, record.sequence);
    Json stored = Json::object();
    stored["kind"] = kind;
    stored["sequence"] = record.sequence;
    stored["created_at"] = utc_now_text();
    stored["run_id"] = run_id;
    if (marker && !marker->empty()) stored["marker"] = *marker;
    stored["body"] = body;
    try {
      fs::create_directories(folder);
      support::write_file_atomic(path, stored.dump(2, ' ', false, Json::error_handler_t::replace));
      record.file = path;
      // The outcome is on disk now; it stands for the task from here on.
      if (marker) clear_marker(folder, marker);
    } catch (const std::exception& e) {
      // Still posted from memory; only a restart before the cloud takes it would lose it (the
      // marker, left in place, then reports the task as cut short). Posting it clears the marker.
      logger()->warn("结果无法存入本地，仅保留在内存中：{}（{}）", path.string(), e.what());
      record.marker = marker;
    }
  }
  records_.push_back(record);
  claimed_.push_back(record.sequence);
  return record;
}

// Returns copies, which may be out of date as soon as the lock is dropped; claim a record before
// posting it.
std::vector<PendingRecord> Outbox::pending() const {
  std::lock_guard lock(mutex_);
  std::vector<PendingRecord> out;
  for (const PendingRecord& record : records_)
    if (std::find(claimed_.begin(), claimed_.end(), record.sequence) == claimed_.end()) out.push_back(record);
  return out;
}

// Checks and takes the claim under one lock, so of two threads after the same record only one gets
// true. False also covers a record already removed or refused.
bool Outbox::claim(const PendingRecord& record) {
  std::lock_guard lock(mutex_);
  const bool present = std::any_of(records_.begin(), records_.end(),
                                   [&](const PendingRecord& r) { return r.sequence == record.sequence; });
  if (!present || std::find(claimed_.begin(), claimed_.end(), record.sequence) != claimed_.end())
    return false;
  claimed_.push_back(record.sequence);
  return true;
}

// For a post that did not settle the record: it stays in records_ and on disk, and pending lists
// it again.
void Outbox::release(const PendingRecord& record) {
  std::lock_guard lock(mutex_);
  std::erase(claimed_, record.sequence);
}

void Outbox::remove(const PendingRecord& record) {
  std::lock_guard lock(mutex_);
  const auto it = std::find_if(records_.begin(), records_.end(), [&](const PendingRecord& r) {
    return r.sequence == record.sequence && r.file == record.file;
  });
  std::erase(claimed_, record.sequence);
  if (it == records_.end()) return;
  if (it->file) {
    std::error_code ec;
    fs::remove(*it->file, ec);
    if (ec) logger()->warn("待补传记录无法删除：{}（{}）", it->file->string(), ec.message());
  }
  if (it->marker) clear_marker(run_folder(output_root_, it->run_id), it->marker);
  records_.erase(it);
}

std::optional<fs::path> Outbox::refuse(const PendingRecord& record, int status, const std::string& answer) {
  std::lock_guard lock(mutex_);
  const auto it = std::find_if(records_.begin(), records_.end(), [&](const PendingRecord& r) {
    return r.sequence == record.sequence && r.file == record.file;
  });
  std::erase(claimed_, record.sequence);
  if (it == records_.end()) return std::nullopt;
  std::optional<fs::path> kept;
  if (it->file) {
    const fs::path target = it->file->parent_path() / file_name(REFUSED_PREFIX, it->kind, it->sequence);
    try {
      Json stored = Json::parse(support::read_regular_file(*it->file, MAX_RECORD_BYTES));
      stored["refused"] = Json{{"status", status}, {"answer", answer}, {"at", utc_now_text()}};
      support::write_file_atomic(target, stored.dump(2, ' ', false, Json::error_handler_t::replace));
      std::error_code ec;
      fs::remove(*it->file, ec);
      kept = target;
    } catch (const std::exception& e) {
      logger()->warn("被云端拒收的记录无法改存为 {}：{}", target.string(), e.what());
    }
  }
  if (it->marker) clear_marker(run_folder(output_root_, it->run_id), it->marker);
  records_.erase(it);
  return kept;
}

}  // namespace qox
