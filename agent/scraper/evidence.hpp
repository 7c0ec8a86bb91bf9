#pragma once
// The attempt folder's account of what the pages proved: evidence.json, one JSON object per
// attempt. Each step of the flow sets its own section (the entry, the screen, the search, the
// detail fields, the quotes, the outcome); for every value posted it names the dump, the node and
// the rule that took it, and for every value left out it says why. A developer handed a run
// folder reads it beside the dumps, or replays the folder (replay.hpp) to get it afresh.
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "agent/scraper/attempt_files.hpp"
#include "agent/support/json.hpp"

namespace qox::scraper {

// The largest evidence.json read. An attempt's record is tens of KB: the texts of the nodes it
// names, each from a dump of at most MAX_UI_DUMP_BYTES.
inline constexpr std::size_t MAX_EVIDENCE_BYTES = 8 * 1024 * 1024;

// Starts the attempt's record afresh with `sections` (an object): an attempt folder reused by a
// repeated run id keeps nothing of the earlier attempt.
void start_evidence(const std::filesystem::path& attempt_dir, const Json& sections);
// The section saying what the screen showed when the product page did not open:
// {"dump": "home_08.xml", "said": "首页被『发现新版本』对话框挡住"}.
inline constexpr const char* SCREEN_AT_FAILURE = "screen_at_failure";
// `failure` with what the attempt's screen showed when that was noted ("未能打开商品详情页：首页被
// 『发现新版本』对话框挡住"), else `failure` unchanged.
std::string with_screen_at_failure(const std::string& failure, const std::filesystem::path& attempt_dir);

// Sets one section of the attempt's record. Best effort: a record that cannot be written (a full
// disk) costs only the record, never the attempt.
void record_evidence(const std::filesystem::path& attempt_dir, const std::string& section, const Json& value);
// The attempt's record; an empty object when there is none or it cannot be read.
Json read_evidence(const std::filesystem::path& attempt_dir);

// While alive, the evidence of every attempt folder is kept here instead of in the folder, on the
// calling thread: a replay runs the flow over a kept folder and must leave it as the node left it.
// Scopes nest; the innermost one holds the records.
class EvidenceInMemory {
 public:
  EvidenceInMemory();
  ~EvidenceInMemory();
  EvidenceInMemory(const EvidenceInMemory&) = delete;
  EvidenceInMemory& operator=(const EvidenceInMemory&) = delete;

  // The record of `attempt_dir` made in this scope; an empty object when none was.
  Json record(const std::filesystem::path& attempt_dir) const;

 private:
  friend void start_evidence(const std::filesystem::path&, const Json&);
  friend void record_evidence(const std::filesystem::path&, const std::string&, const Json&);
  friend Json read_evidence(const std::filesystem::path&);
  std::map<std::filesystem::path, Json> records_;
  EvidenceInMemory* previous_;
};

// A kept record that cannot serve a replay; what() says why in the user's words, naming the file.
class EvidenceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What a replay takes from a kept attempt's record.
struct KeptAttempt {
  std::string entry_type;  // the task's entry, as the attempt was given it
  std::string entry_value;
  std::string source;                         // the price source; "" when the record names none
  std::optional<std::pair<int, int>> screen;  // the screen its dumps were drawn on, when recorded
  bool finished = false;                      // the record has its outcome: the attempt ran to its end
};

// A kept attempt's record, as a replay reads it: `attempt_dir`/evidence.json must be a regular
// file (a link is not followed) of at most MAX_EVIDENCE_BYTES holding, in UTF-8, a JSON object
// with the task's entry. Throws EvidenceError otherwise (missing, not a file, too large, not UTF-8
// or not JSON with where, not an object, no entry, a section of the wrong type).
KeptAttempt read_kept_attempt(const std::filesystem::path& attempt_dir);
// The same over the file's bytes; `file` names it in the messages.
KeptAttempt parse_kept_attempt(std::string_view bytes, const std::string& file);

}  // namespace qox::scraper
