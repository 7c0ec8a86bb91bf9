#pragma once
// A task as the cloud hands it out (the answer to a task pull), read once into a typed record.
// The record is outside input: nothing here throws for its sake.
#include <cstddef>
#include <optional>
#include <string>

#include "agent/support/json.hpp"

namespace qox {

// One task. Each optional member is the record's member when that is text, nothing otherwise.
struct CloudTask {
  std::string run_id;  // any text; whether it can name a run folder is usable_run_id's to say
  std::optional<std::string> entry_type;
  std::optional<std::string> entry_value;
  std::optional<std::string> title;
};

// What a task record gave: the task, or why none could be taken from it.
struct CloudTaskReading {
  std::optional<CloudTask> task;
  std::string problem;  // when there is no task: "不是 JSON 对象" or "没有 run_id"
};

// Reads a task record. A record that is not an object, or whose run_id is absent or not text,
// gives no task: it can be neither run nor reported, only skipped.
CloudTaskReading read_cloud_task(const Json& record);

// The longest title (in characters) the feed, the log and the phone's line show: the cloud's text
// is cut as the narration cuts a task's value, "…（共 N 字）" after.
inline constexpr std::size_t MAX_TITLE_CHARS = 80;

// The task's title for the feed: `title` when present and not empty, else `entry_value`, else
// "商品"; cut to MAX_TITLE_CHARS characters, bytes that are not UTF-8 dropped.
std::string feed_title(const CloudTask& task);

// Why no scrape can start from the task ("任务缺少 entry_type", then "任务缺少 entry_value"), or
// nothing when one can. Such a task still runs its course: it is reported as failed with this text.
std::optional<std::string> missing_entry(const CloudTask& task);

}  // namespace qox
