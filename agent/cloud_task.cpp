#include "agent/cloud_task.hpp"

#include "agent/support/text.hpp"

namespace qox {
namespace {

std::optional<std::string> text_of(const Json& record, const char* name) {
  auto it = record.find(name);
  if (it == record.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

CloudTaskReading read_cloud_task(const Json& record) {
  CloudTaskReading reading;
  if (!record.is_object()) {
    reading.problem = "不是 JSON 对象";
    return reading;
  }
  auto run_id = text_of(record, "run_id");
  if (!run_id) {
    reading.problem = "没有 run_id";
    return reading;
  }
  CloudTask task;
  task.run_id = std::move(*run_id);
  task.entry_type = text_of(record, "entry_type");
  task.entry_value = text_of(record, "entry_value");
  task.title = text_of(record, "title");
  reading.task = std::move(task);
  return reading;
}

std::string feed_title(const CloudTask& task) {
  if (task.title && !task.title->empty()) return support::shorten(*task.title, MAX_TITLE_CHARS);
  if (task.entry_value && !task.entry_value->empty())
    return support::shorten(*task.entry_value, MAX_TITLE_CHARS);
  return "商品";
}

std::optional<std::string> missing_entry(const CloudTask& task) {
  // Only presence is tested here, so an empty entry_value passes, though feed_title would skip it.
  if (!task.entry_type) return std::string("任务缺少 entry_type");
  if (!task.entry_value) return std::string("任务缺少 entry_value");
  return std::nullopt;
}

}  // namespace qox
