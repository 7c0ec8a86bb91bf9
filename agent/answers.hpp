#pragma once
// How the Runner reads what the cloud answers: the heartbeat's poll interval and the task
// record. Both are outside input; nothing here throws for their sake.
#include <optional>
#include <string>

#include "agent/support/json.hpp"

namespace qox {

// The answer's poll_interval_seconds as whole seconds (a fraction cut toward zero; a text holding
// a whole number, in any script's digits, read as that number). Nothing when the member is absent,
// and nothing (with a warning on qox.runner) when the answer or the member cannot be read.
std::optional<double> answered_poll_interval(const std::optional<Json>& answer);

// Why a task record cannot be run at all ("不是 JSON 对象", "没有 run_id"), or nothing when it can.
std::optional<std::string> task_record_problem(const Json& task);

// The task's title for the feed: `title` when present and not empty, else `entry_value`, else "商品".
std::string task_title(const Json& task);

}  // namespace qox
