// The day's count and the feed kept in the data folder: they outlive the Runner and the process.
#include "agent/activity_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <memory>

#include "agent/runner.hpp"
#include "agent/status_model.hpp"
#include "agent/support/files.hpp"
#include "agent/support/log.hpp"
#include "test_support.hpp"

namespace qox {
namespace {

using testing::TempDir;

Event event(const std::string& at, EventLevel level, const std::string& message) {
  return Event{at, level, message, ""};
}

TEST(ActivityStore, CountAndFeedSurviveANewStoreOnTheSameFile) {
  TempDir dir;
  // Nothing in this test creates the "data" folder, so the store has to cope with a parent
  // directory that may not exist yet.
  const auto path = dir.path() / "data" / "activity.json";
  {
    // The inner scope destroys the first store before the second one opens, so what is read back
    // below can only have come from the file.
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
  // The feed is newest first: the 09:41 event was added last and comes back at index 0, with its
  // level stored as text.
  EXPECT_EQ(events[0], Json({{"at", "09:41"}, {"level", "ok"}, {"message", "采集完成 · 迪奥真我香水 ¥309"}}));
  again.count_completed("2026-03-02");
  EXPECT_EQ(again.completed("2026-03-02"), 1) << "a new day starts at one";
}

TEST(ActivityStore, KeepsTheNewestEventsOnly) {
  TempDir dir;
  ActivityStore store(dir.path() / "activity.json");
  // Five events go in under a limit of 3, so 1 and 2 drop out and the feed reads 5, 4, 3.
  for (int i = 1; i <= 5; ++i)
    store.add_event(event("08:00", EventLevel::info, "事件 " + std::to_string(i)), 3);
  // The first store is still alive here, so this passes only if add_event has written the file by
  // the time it returns.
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
  // The cases fail at different depths: text cut off mid-object, valid JSON of the wrong kind, and
  // the expected keys holding values of the wrong types.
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
  testing::emit(*first, EventLevel::ok, "采集完成 · A ¥1");
  store->count_completed(clock->local_now().date_text());
  auto second = Runner::create(options, clock);  // a continue, a new token
  const Json snapshot = second->snapshot();
  EXPECT_EQ(snapshot["completed_today"], 1);
  ASSERT_EQ(snapshot["events"].size(), 1u);
  EXPECT_EQ(snapshot["events"][0]["message"], "采集完成 · A ¥1");
}

// The desktop reads the file before any window: a FIFO, a link to a device or a huge file in its
// place must neither block the start nor fill the memory. The store starts empty, says why, and
// the next change puts a real file there.
TEST(ActivityStore, AFileThatIsNoFileOrTooLargeIsNotReadAndIsReplaced) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
    const char* why;
  };
  const Case cases[] = {
      {"fifo", [](const auto& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
       "这不是普通文件（是个管道），没有读它"},
      {"link to /dev/zero", [](const auto& path) { std::filesystem::create_symlink("/dev/zero", path); },
       "这不是普通文件（是个设备），没有读它"},
      {"447 MB",
       [](const auto& path) {
         support::write_file(path, "{\"day\": \"2026-03-01\", \"completed\": 3, \"events\": [");
         std::filesystem::resize_file(path, 447ull << 20);  // sparse: no disk, no time
       },
       "文件太大（最多 4 MB），没有读它"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const auto path = dir.path() / "activity.json";
    c.make(path);
    support::LogCapture log;
    std::unique_ptr<ActivityStore> store;
    testing::ends_within(10, std::string("reading a ") + c.name,
                         [&] { store = std::make_unique<ActivityStore>(path); });
    EXPECT_EQ(store->completed("2026-03-01"), 0) << c.name;
    EXPECT_NE(log.text().find("读不了今天的记录 " + path.string() + "，从空的开始：" + c.why),
              std::string::npos)
        << c.name << "\n"
        << log.text();
    store->count_completed("2026-03-01");
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(path))) << c.name;
    EXPECT_EQ(ActivityStore(path).completed("2026-03-01"), 1) << c.name;
  }
}

// A clock stepped back over midnight (a correction of a few seconds) must not start the day again,
// nor save a count of nothing: the day never moves backwards. A clock that was days ahead and is
// put right counts the true day.
TEST(ActivityStore, TheDayNeverMovesBackOverMidnight) {
  TempDir dir;
  const auto path = dir.path() / "activity.json";
  ActivityStore store(path);
  store.count_completed("2026-03-02");  // 00:00:10 on the 2nd
  store.count_completed("2026-03-01");  // the clock stepped back to 23:59:55 on the 1st
  EXPECT_EQ(store.completed("2026-03-01"), 2);
  EXPECT_EQ(ActivityStore(path).completed("2026-03-02"), 2) << "the saved day stayed the 2nd";
  store.count_completed("2026-03-02");  // the clock reached the 2nd again
  EXPECT_EQ(store.completed("2026-03-02"), 3);
  store.count_completed("2026-03-03");
  EXPECT_EQ(store.completed("2026-03-03"), 1) << "a new day starts at one";
  // Three days back: the clock was wrong before, the date now is the true one.
  store.count_completed("2026-02-28");
  EXPECT_EQ(store.completed("2026-02-28"), 1);

  const struct {
    const char* kept;
    const char* today;
    const char* day;
  } days[] = {
      {"2026-03-02", "2026-03-01", "2026-03-02"}, {"2026-03-01", "2026-02-28", "2026-03-01"},
      {"2025-01-01", "2024-12-31", "2025-01-01"}, {"2024-03-01", "2024-02-29", "2024-03-01"},
      {"2026-03-02", "2026-03-03", "2026-03-03"}, {"2026-03-02", "2026-02-28", "2026-02-28"},
      {"", "2026-03-01", "2026-03-01"},           {"garbage", "2026-03-01", "2026-03-01"},
  };
  for (const auto& d : days) EXPECT_EQ(counting_day(d.kept, d.today), d.day) << d.kept << " " << d.today;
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
