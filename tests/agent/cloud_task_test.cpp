// A task record read once: what is taken from it, what makes it unusable, the feed's title and
// the entry a scrape needs.
#include "agent/cloud_task.hpp"

#include <gtest/gtest.h>

namespace qox {
namespace {

// Feeds JSON records to read_cloud_task() and compares the reading with tables of expected values.
// A reading carries either a task or a problem text: a record that is not an object, or has no
// textual run_id, gives the problem, and the others give a task. For those the second table also
// checks feed_title() and missing_entry(), which work on the task alone.
TEST(CloudTask, RecordsThatGiveNoTask) {
  struct Case {
    const char* name;
    Json record;
    const char* problem;
  } cases[] = {
      {"array", Json::array({1, 2}), "不是 JSON 对象"},
      {"text", Json("run-1"), "不是 JSON 对象"},
      {"null", Json(nullptr), "不是 JSON 对象"},
      {"no run_id", Json{{"entry_type", "deeplink"}}, "没有 run_id"},
      {"numeric run_id", Json{{"run_id", 17}}, "没有 run_id"},
      {"null run_id", Json{{"run_id", nullptr}}, "没有 run_id"},
      {"empty object", Json::object(), "没有 run_id"},
  };
  for (const auto& c : cases) {
    const CloudTaskReading reading = read_cloud_task(c.record);
    EXPECT_FALSE(reading.task.has_value()) << c.name;
    EXPECT_EQ(reading.problem, c.problem) << c.name;
  }
}

TEST(CloudTask, RecordsThatGiveATask) {
  using Text = std::optional<std::string>;
  // Members of the wrong type read as absent: title 5 and entry_type 1 both become nullopt, while
  // the rest of the record is still used.
  struct Case {
    const char* name;
    Json record;
    CloudTask task;
    // The title if it has text, else the entry value, else "商品". An empty string counts as no
    // text: t1 with title "" shows "X", and r4 with an empty value and no title shows "商品".
    const char* title;  // for the feed
    // Nullopt when both entry members are present. When both are absent (r6), entry_type is the
    // one named. An empty value counts as present here, so r4 is not reported, unlike t2.
    Text missing;       // missing_entry
  } cases[] = {
      {"complete",
       Json{{"run_id", "r1"}, {"entry_type", "deeplink"}, {"entry_value", "1234567"}, {"title", "香水"}},
       {"r1", "deeplink", "1234567", "香水"},
       "香水",
       std::nullopt},
      {"no title",
       Json{{"run_id", "r2"}, {"entry_type", "search"}, {"entry_value", "X"}},
       {"r2", "search", "X", std::nullopt},
       "X",
       std::nullopt},
      {"empty title",
       Json{{"run_id", "t1"}, {"entry_type", "search"}, {"entry_value", "X"}, {"title", ""}},
       {"t1", "search", "X", ""},
       "X",
       std::nullopt},
      {"numeric title",
       Json{{"run_id", "r3"}, {"entry_type", "search"}, {"entry_value", "X"}, {"title", 5}},
       {"r3", "search", "X", std::nullopt},
       "X",
       std::nullopt},
      {"no entry value",
       Json{{"run_id", "t2"}, {"entry_type", "search"}},
       {"t2", "search", std::nullopt, std::nullopt},
       "商品",
       "任务缺少 entry_value"},
      {"empty entry value",
       Json{{"run_id", "r4"}, {"entry_type", "search"}, {"entry_value", ""}},
       {"r4", "search", "", std::nullopt},
       "商品",
       std::nullopt},
      {"no entry type",
       Json{{"run_id", "r5"}, {"entry_value", "X"}, {"title", "T"}},
       {"r5", std::nullopt, "X", "T"},
       "T",
       "任务缺少 entry_type"},
      {"neither entry",
       Json{{"run_id", "r6"}},
       {"r6", std::nullopt, std::nullopt, std::nullopt},
       "商品",
       "任务缺少 entry_type"},
      {"entry type not text",
       Json{{"run_id", "r7"}, {"entry_type", 1}, {"entry_value", "X"}},
       {"r7", std::nullopt, "X", std::nullopt},
       "X",
       "任务缺少 entry_type"},
      // A run id that cannot name a folder is still a task: it is reported, not skipped.
      {"unusable run id",
       Json{{"run_id", ""}, {"entry_type", "deeplink"}, {"entry_value", "1"}},
       {"", "deeplink", "1", std::nullopt},
       "1",
       std::nullopt},
      {"extra members",
       Json{{"run_id", "r8"}, {"entry_type", "deeplink"}, {"entry_value", "1"}, {"extra", true}},
       {"r8", "deeplink", "1", std::nullopt},
       "1",
       std::nullopt},
  };
  for (const auto& c : cases) {
    const CloudTaskReading reading = read_cloud_task(c.record);
    // An ASSERT, because the next line dereferences the optional. A failure here ends the test,
    // and the remaining cases do not run.
    ASSERT_TRUE(reading.task.has_value()) << c.name << ": " << reading.problem;
    const CloudTask& task = *reading.task;
    EXPECT_EQ(task.run_id, c.task.run_id) << c.name;
    EXPECT_EQ(task.entry_type, c.task.entry_type) << c.name;
    // Comparing optionals keeps an absent value apart from an empty one: nullopt for t2 is not
    // equal to "" for r4.
    EXPECT_EQ(task.entry_value, c.task.entry_value) << c.name;
    EXPECT_EQ(task.title, c.task.title) << c.name;
    EXPECT_EQ(feed_title(task), c.title) << c.name;
    EXPECT_EQ(missing_entry(task), c.missing) << c.name;
  }
}

}  // namespace
}  // namespace qox
