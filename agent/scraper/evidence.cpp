/*
 * Keeps one JSON object per attempt folder, built up section by section, and turns a kept one back
 * into the fields a replay needs. The writers and the lenient reader first look at a thread-local
 * pointer to the innermost in-memory scope; while it is set they use that scope's map and leave
 * the folder alone. The strict reader goes to the file whatever the scope, and checks the bytes in
 * stages so that each kind of fault gets its own message.
 */
#include "agent/scraper/evidence.hpp"

#include <exception>

#include "agent/support/files.hpp"
#include "agent/support/text.hpp"

namespace qox::scraper {
namespace {

// The records of the innermost EvidenceInMemory of this thread, if any.
thread_local EvidenceInMemory* in_memory = nullptr;

void write(const std::filesystem::path& attempt_dir, const Json& record) {
  try {
    // The replace handler puts U+FFFD where a string holds invalid UTF-8; the default handler
    // would throw, and the catch below would then drop the whole record over one bad string.
    support::write_file_atomic(attempt_dir / EVIDENCE_FILE,
                               record.dump(2, ' ', false, Json::error_handler_t::replace));
  } catch (const std::exception&) {
    // The record explains the attempt; it is not worth failing it.
  }
}

}  // namespace

// Remembers the enclosing scope so that the destructor can bring it back; the two form a stack
// linked through previous_.
EvidenceInMemory::EvidenceInMemory() : previous_(in_memory) { in_memory = this; }

// Scopes must end in reverse order of creation and on the thread that made them, since this
// overwrites that thread's pointer unconditionally.
EvidenceInMemory::~EvidenceInMemory() { in_memory = previous_; }

Json EvidenceInMemory::record(const std::filesystem::path& attempt_dir) const {
  const auto it = records_.find(attempt_dir);
  return it == records_.end() ? Json::object() : it->second;
}

void start_evidence(const std::filesystem::path& attempt_dir, const Json& sections) {
  // Anything but an object becomes {}, so that sections can later be set on it by name.
  const Json record = sections.is_object() ? sections : Json::object();
  if (in_memory) {
    in_memory->records_[attempt_dir] = record;
    return;
  }
  write(attempt_dir, record);
}

void record_evidence(const std::filesystem::path& attempt_dir, const std::string& section,
                     const Json& value) {
  if (in_memory) {
    // For a folder not started in this scope, operator[] inserts a null value, which the next line
    // turns into an object.
    Json& record = in_memory->records_[attempt_dir];
    if (!record.is_object()) record = Json::object();
    record[section] = value;
    return;
  }
  // The whole record is read, changed and rewritten; when none can be read, the new one starts
  // from {} and holds just this section.
  Json record = read_evidence(attempt_dir);
  record[section] = value;
  write(attempt_dir, record);
}

Json read_evidence(const std::filesystem::path& attempt_dir) {
  if (in_memory) return in_memory->record(attempt_dir);
  try {
    // A failed read and a failed parse both throw into the catch below, and JSON that is not an
    // object falls through, so all three end in {}.
    Json record = Json::parse(support::read_regular_file(attempt_dir / EVIDENCE_FILE, MAX_EVIDENCE_BYTES));
    if (record.is_object()) return record;
  } catch (const std::exception&) {
  }
  return Json::object();
}

namespace {

// Being noreturn, it lets callers use an iterator or value right after the check that refused the
// bad case.
[[noreturn]] void refuse(const std::string& file, const std::string& problem) {
  throw EvidenceError(file + " " + problem + "，无法重放");
}

}  // namespace

KeptAttempt parse_kept_attempt(std::string_view bytes, const std::string& file) {
  if (const auto bad = support::first_invalid_utf8(bytes)) {
    // The offset counts from 0 and the message from 1: a bad first byte, offset 0, is reported as
    // byte 1.
    refuse(file, "不是有效的 UTF-8 文本（" + support::line_and_column(bytes, *bad) + "，文件的第 " +
                     std::to_string(*bad + 1) + " 个字节起）");
  }
  if (support::trim(bytes).empty()) refuse(file, "是空的");
  Json record;
  try {
    record = Json::parse(bytes.begin(), bytes.end());
  } catch (const Json::parse_error& e) {
    // e.byte counts from 1 and points just past what was read.
    if (e.byte > bytes.size())
      refuse(file, "不是完整的 JSON（文件在" + support::line_and_column(bytes, bytes.size()) + "就结束了）");
    // Turns the 1-based position into an offset, 5 into 4; a 0 stays 0, as subtracting from it
    // would wrap around.
    refuse(file,
           "不是有效的 JSON（" + support::line_and_column(bytes, e.byte > 0 ? e.byte - 1 : 0) + "附近）");
  } catch (const Json::exception&) {
    // The one other fault of parsing: a number beyond what a double holds (1e400).
    refuse(file, "不是有效的 JSON（有超出范围的数）");
  }
  if (!record.is_object()) refuse(file, "不是一个 JSON 对象");

  KeptAttempt kept;
  const auto entry = record.find("entry");
  if (entry == record.end() || !entry->is_object()) refuse(file, "里没有任务内容（entry）");
  const auto type = entry->find("type");
  const auto value = entry->find("value");
  if (type == entry->end() || !type->is_string() || value == entry->end() || !value->is_string())
    refuse(file, "里的任务内容（entry）不全：要有文字的 type 和 value");
  kept.entry_type = type->get<std::string>();
  kept.entry_value = value->get<std::string>();
  // A missing source is accepted and stays "", but one of another type is refused.
  if (const auto source = record.find("source"); source != record.end()) {
    if (!source->is_string()) refuse(file, "里的 source 不是文字");
    kept.source = source->get<std::string>();
  }
  // Unlike the entry, a missing or malformed screen does not stop the replay; kept.screen just
  // stays unset.
  if (const auto screen = record.find("screen"); screen != record.end() && screen->is_object()) {
    // Gives 0 for a side that is missing or not an integer (1080.5), which the range test below
    // then rejects.
    const auto side = [&screen](const char* name) {
      const auto it = screen->find(name);
      if (it == screen->end() || !it->is_number_integer()) return 0LL;
      // JSON text's positive integers read as unsigned; one beyond a long long is no screen side.
      if (it->is_number_unsigned())
        return it->get<unsigned long long>() > 100000ULL ? 0LL : it->get<long long>();
      // Only negative integers get here, and the range test drops them too.
      return it->get<long long>();
    };
    const long long width = side("width");
    const long long height = side("height");
    // A size no phone has is no screen: the reference screen stands in, as for a missing one.
    if (width > 0 && height > 0 && width <= 100000 && height <= 100000)
      kept.screen = std::make_pair(static_cast<int>(width), static_cast<int>(height));
  }
  // Only the key's presence counts, whatever its value.
  kept.finished = record.contains("outcome");
  return kept;
}

KeptAttempt read_kept_attempt(const std::filesystem::path& attempt_dir) {
  const std::filesystem::path file = attempt_dir / EVIDENCE_FILE;
  std::string bytes;
  try {
    bytes = support::read_regular_file(file, support::ReadRules{MAX_EVIDENCE_BYTES, false});
  } catch (const support::FileRefused& e) {
    if (e.reason() == support::FileRefused::Reason::missing)
      throw EvidenceError(attempt_dir.string() +
                          " 里没有 evidence.json，无法重放（有采集记录之前留下的文件夹不能重放）");
    throw EvidenceError(e.what() + std::string("，无法重放"));
  }
  return parse_kept_attempt(bytes, file.string());
}

std::string with_screen_at_failure(const std::string& failure, const std::filesystem::path& attempt_dir) {
  // Uses the lenient reader, so an in-memory scope is honoured and an unreadable record leaves the
  // failure text as it was.
  const Json record = read_evidence(attempt_dir);
  const auto screen = record.find(SCREEN_AT_FAILURE);
  if (screen == record.end() || !screen->is_object()) return failure;
  const auto said = screen->find("said");
  if (said == screen->end() || !said->is_string() || said->get_ref<const std::string&>().empty())
    return failure;
  return failure + "：" + said->get<std::string>();
}

}  // namespace qox::scraper
