#pragma once
// Fault injection (see README "faults"): which of the scenario's faults an invocation meets.
#include <nlohmann/json.hpp>
#include <string>

#include "simulation.hpp"

namespace qox::phone_sim {

// The first of the scenario's faults that applies to this invocation and fires, or null. `command`
// is a shell command's first word, "devices", "pull" or "other"; `match_text` what a fault's "match"
// is looked for in; dump faults apply only where `is_dump`. Every applicable fault counts the
// invocation in the state's "fault_counters" (for "skip" and "count") unless `consume` is false,
// which only looks. `program_only`: only faults naming this very program (not "*" or "shell"), for
// the later commands of a shell line, whose invocation already met those.
const nlohmann::json* fire_fault(Simulation& sim, const std::string& command, const std::string& match_text,
                                 const std::string* serial, bool is_dump, bool consume = true,
                                 bool program_only = false);

}  // namespace qox::phone_sim
