// The day's count and the feed kept in the data folder: they outlive the Runner and the process.
#include "agent/activity_store.hpp"

#include <gtest/gtest.h>

#include "agent/runner.hpp"
#include "agent/status_model.hpp"
#include "agent/support/files.hpp"
#include "test_support.hpp"

namespace qox {
namespace {

using testing::TempDir;

Event event(const std::string& at, EventLevel level, const std::string& message) {
  return Event{at, level, message, ""};
}

TEST(ActivityStore, CountAndFeedSurviveANewStoreOnTheSameFile) {
  TempDir dir;
  const auto path = dir.path() / "data" / "activity.json";
  {
    ActivityStore store(path);
    EXPECT_EQ(store.completed("2026-03-01"), 0);
    store.add_event(event("09:30", EventLevel::ok, "已连接 · 1 台手机就绪"), MAX_EVENTS);
    store.count_completed("2026-03-01");
    store.count_completed("2026-03-01");
    store.add_event(event("09:41", EventLevel::ok, "采集完成 · 迪奥真我香水 ¥309"), MAX_EVENTS);
  }
  ActivityStore again(path);
  EXPECT_EQ(again.completed("2026-03-01"), 2);
  EXPECT_EQ(again.completed("2026-03-02"), 0) << "a count belongs to its local day";
  const Json events = again.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], Json({{"at", "09:41"}, {"level", "ok"}, {"message", "采集完成 · 迪奥真我香水 ¥309"}}));
  again.count_completed("2026-03-02");
  EXPECT_EQ(again.completed("2026-03-02"), 1) << "a new day starts at one";
}

TEST(ActivityStore, KeepsTheNewestEventsOnly) {
  TempDir dir;
  ActivityStore store(dir.path() / "activity.json");
  for (int i = 1; i <= 5; ++i)
    store.add_event(event("08:00", EventLevel::info, "事件 " + std::to_string(i)), 3);
  const Json events = ActivityStore(dir.path() / "activity.json").events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["message"], "事件 5");
  EXPECT_EQ(events[2]["message"], "事件 3");
}

TEST(ActivityStore, AnUnreadableFileStartsEmptyAndIsReplacedByTheNextChange) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  for (const Case& c : {Case{"not JSON", "{\"day\": "}, Case{"not an object", "[1,2]"},
                        Case{"wrong members", R"({"day": 5, "completed": "x", "events": [1, {"at": 1}]})"}}) {
    TempDir dir;
    const auto path = dir.path() / "activity.json";
    support::write_file(path, c.bytes);
    ActivityStore store(path);
    EXPECT_EQ(store.completed(""), 0) << c.name;
    EXPECT_EQ(store.events(), Json::array()) << c.name;
    store.count_completed("2026-03-01");
    EXPECT_EQ(ActivityStore(path).completed("2026-03-01"), 1) << c.name;
  }
}

TEST(ActivityStore, RunnersSharingOneStoreShowOneDay) {
  TempDir dir;
  auto store = std::make_shared<ActivityStore>(dir.path() / "activity.json");
  auto clock = std::make_shared<testing::FakeClock>();
  RunnerOptions options;
  options.server = "https://cloud.example/api";
  options.token = "qoxn_x";
  options.adb_path = "adb";
  options.output_root = dir.path();
  options.activity = store;
  auto first = Runner::create(options, clock);
  first->TEST_emit(EventLevel::ok, "采集完成 · A ¥1");
  store->count_completed(clock->local_now().date_text());
  auto second = Runner::create(options, clock);  // a continue, a new token
  const Json snapshot = second->snapshot();
  EXPECT_EQ(snapshot["completed_today"], 1);
  ASSERT_EQ(snapshot["events"].size(), 1u);
  EXPECT_EQ(snapshot["events"][0]["message"], "采集完成 · A ¥1");
}

TEST(ActivityStore, FoldedRowsTheirDetailAndTheServersLastAnswerSurviveARestart) {
  TempDir dir;
  const auto path = dir.path() / "activity.json";
  {
    ActivityStore store(path);
    store.add_event(event("10:00", EventLevel::ok, "采集完成 · A ¥1"), MAX_EVENTS);
    for (const char* at : {"10:01", "10:02", "10:03"})
      store.add_event(Event{at, EventLevel::warn, "拉取任务失败：连不上服务器", "无法连接云端（Timeout）"},
                      MAX_EVENTS);
    store.note_answer("https://cloud.example/api", "2026-03-01 09:59");
  }
  ActivityStore again(path);
  EXPECT_EQ(again.events(), Json::parse(R"([
    {"at": "10:03", "level": "warn", "message": "拉取任务失败：连不上服务器", "detail": "无法连接云端（Timeout）",
     "count": 3, "since": "10:01"},
    {"at": "10:00", "level": "ok", "message": "采集完成 · A ¥1"}])"));
  EXPECT_EQ(again.answered_at("https://cloud.example/api"), "2026-03-01 09:59");
  EXPECT_EQ(again.answered_at("https://other.example/api"), std::nullopt);
  // Only the last few addresses are remembered.
  for (int i = 0; i < 10; ++i)
    again.note_answer("https://s" + std::to_string(i) + ".example",
                      "2026-03-02 10:0" + std::to_string(i % 10));
  EXPECT_EQ(ActivityStore(path).answered_at("https://cloud.example/api"), std::nullopt);
  EXPECT_EQ(ActivityStore(path).answered_at("https://s9.example"), "2026-03-02 10:09");
}

}  // namespace
}  // namespace qox
