#pragma once
// A kept run read again: the dumps of a run folder (or of one of its attempt folders) go once more
// through the same flow and readers that took them, with the tables given, and with no phone and
// no cloud. A developer handed a customer's run folder sees why each value was read, edits the
// target app's tables, and checks the fix without a phone.
//
// The flow runs as it did on the phone, step by step, but every dump it asks for is the file the
// attempt kept under that name (a file never kept is a dump that failed), and taps, keys, sleeps
// and screenshots do nothing. The kept folder is never changed and nothing is written anywhere:
// the kept dumps are read where they lie (regular files only, no link followed, each within the
// dump's cap) and the new evidence stays in memory.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "agent/scraper/app_tables.hpp"
#include "agent/support/json.hpp"

namespace qox::scraper {

struct ReplayOutcome {
  std::optional<Json> snapshot;      // the snapshot's JSON form, as the node would have posted it
  std::optional<std::string> error;  // or the failure it would have reported
  Json evidence;                     // the deciding attempt's evidence, made afresh; null without one
};

// Replays `folder`: a run folder (its attempt_NN folders in order, as the scrape driver made them:
// the first snapshot wins, a login wall ends the run, otherwise "采集失败（重试 N 次）：…") or one
// attempt folder (its snapshot or its own error). Each attempt needs its evidence.json, which names
// the task's entry. An attempt whose evidence has no outcome was cut short (the node was stopped
// mid-way): it gives no snapshot, only an error saying so. `tables` null: the built-in tables.
// Narration goes to the narration sink. Never throws for the folder's sake: every problem is the
// outcome's error, in the user's words, naming the file.
ReplayOutcome replay_folder(const std::filesystem::path& folder, std::shared_ptr<const AppTables> tables);

// {"snapshot": …, "evidence": …} or {"error": …, "evidence": …}.
Json replay_json(const ReplayOutcome& outcome);

}  // namespace qox::scraper
