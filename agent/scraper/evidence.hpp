#pragma once
// The attempt folder's account of what the pages proved: evidence.json, one JSON object per
// attempt. Each step of the flow sets its own section (the entry, the screen, the search, the
// detail fields, the quotes, the outcome); for every value posted it names the dump, the node and
// the rule that took it, and for every value left out it says why. A developer handed a run
// folder reads it beside the dumps, or replays the folder (replay.hpp) to get it afresh.
#include <filesystem>
#include <string>

#include "agent/support/json.hpp"

namespace qox::scraper {

inline constexpr const char* EVIDENCE_FILE = "evidence.json";

// Starts the attempt's record afresh with `sections` (an object): an attempt folder reused by a
// repeated run id keeps nothing of the earlier attempt.
void start_evidence(const std::filesystem::path& attempt_dir, const Json& sections);
// Sets one section of the attempt's record. Best effort: a record that cannot be written (a full
// disk) costs only the record, never the attempt.
void record_evidence(const std::filesystem::path& attempt_dir, const std::string& section, const Json& value);
// The attempt's record; an empty object when there is none or it cannot be read.
Json read_evidence(const std::filesystem::path& attempt_dir);

}  // namespace qox::scraper
