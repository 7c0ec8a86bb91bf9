#pragma once
// How the Runner reads the cloud's answer to a heartbeat: its poll interval. The answer is outside
// input; nothing here throws for its sake. (The task record is read in cloud_task.)
#include <optional>
#include <string>

#include "agent/support/json.hpp"

namespace qox {

// The answer's poll_interval_seconds as whole seconds (a fraction cut toward zero; a text holding
// a whole number, in any script's digits, read as that number). Nothing when the member is absent,
// and nothing (with a warning on qox.runner) when the answer or the member cannot be read.
std::optional<double> answered_poll_interval(const std::optional<Json>& answer);

}  // namespace qox
