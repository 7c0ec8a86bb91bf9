// The status model's words: the server's label beside the connection, a result's price in the
// feed, the feed's folding of repeated warnings, and the server's last answer.
#include "agent/status_model.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "agent/activity_store.hpp"
#include "agent/support/log.hpp"
#include "test_support.hpp"

namespace qox {
namespace {

TEST(ServerLabel, HostAndPortOfTheServer) {
  struct Case {
    const char* server;
    const char* label;
  } cases[] = {
      {"https://orvex.example:8443/api", "orvex.example:8443"},
      {"https://orvex.example/api", "orvex.example"},
      {"orvex.example/api", "orvex.example"},
      {"192.168.1.20:8000/api", "192.168.1.20:8000"},
      {"http://user:secret@cloud.local:9000/api", "cloud.local:9000"},
      {"https://[::1]:8443/api", "[::1]:8443"},
      {"https://host.example:/api", "host.example"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(server_label(c.server), c.label) << c.server;
}

TEST(PriceSuffix, LowestPriceInYuan) {
  struct Case {
    Json snapshot;
    const char* suffix;
  } cases[] = {
      {{{"lowest_price", 30900}}, " ¥309"},
      {{{"lowest_price", 1250}}, " ¥12.5"},
      {{{"lowest_price", 1999}}, " ¥19.99"},
      {{{"lowest_price", 5}}, " ¥0.05"},
      {{{"lowest_price", 0}}, " ¥0"},
      {{{"lowest_price", nullptr}}, ""},
      {Json::object(), ""},
      {{{"lowest_price", "309"}}, ""},
      {{{"lowest_price", 12.5}}, ""},
      {{{"lowest_price", true}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(price_suffix(c.snapshot), c.suffix) << c.snapshot.dump();
}

TEST(DeviceLabel, BrandAndNameStaffKnowTheirPhoneBy) {
  struct Case {
    const char* record;
    const char* label;
  } cases[] = {
      {R"({"serial": "R58M", "brand": "samsung", "model": "SM-G9730"})", "Samsung SM-G9730"},
      {R"({"serial": "a1", "brand": "Redmi", "model": "23113RKC6C", "market_name": "Redmi K70"})",
       "Redmi K70"},
      {R"({"serial": "a2", "brand": "Xiaomi", "model": "2211133C", "market_name": "13"})", "Xiaomi 13"},
      {R"({"serial": "a3", "brand": "HUAWEI", "model": "ELS-AN00"})", "HUAWEI ELS-AN00"},
      {R"({"serial": "a4", "brand": "google", "model": "google Pixel"})", "google Pixel"},
      {R"({"serial": "a5", "brand": "vivo", "model": "V2309A"})", "vivo V2309A"},
      {R"({"serial": "a6", "model": "Pixel_7"})", "Pixel_7"},
      {R"({"serial": "a7", "brand": "OPPO"})", "a7"},
      {R"({"serial": "a8", "model": null, "brand": ""})", "a8"},
  };
  for (const auto& c : cases) EXPECT_EQ(device_label(Json::parse(c.record)), c.label) << c.record;
}

// ---- The feed: repeated warnings folded, technical detail beside the sentence.

Json row(const char* at, const char* level, const char* message, const char* detail = "") {
  return feed_row(Event{at,
                        level == std::string("warn")  ? EventLevel::warn
                        : level == std::string("err") ? EventLevel::err
                        : level == std::string("ok")  ? EventLevel::ok
                                                      : EventLevel::info,
                        message, detail});
}

// The feed as "message ×count since–at", newest first.
std::vector<std::string> shown(const std::deque<Json>& feed) {
  std::vector<std::string> out;
  for (const auto& r : feed) {
    std::string line = r["message"].get<std::string>();
    if (r.contains("count"))
      line += " ×" + std::to_string(r["count"].get<long long>()) + " " + r["since"].get<std::string>();
    out.push_back(line + " " + r["at"].get<std::string>());
  }
  return out;
}

TEST(FeedFolding, RepeatedWarningsBecomeOneRowWithTheirCountWhileTheDaysWorkStays) {
  const struct {
    const char* name;
    std::vector<Json> added;  // oldest first
    std::vector<std::string> feed;
  } cases[] = {
      {"an outage: two warnings taking turns stay two rows",
       {row("10:00", "ok", "采集完成 · A"), row("10:01", "warn", "心跳失败，稍后重试：连不上服务器"),
        row("10:01", "warn", "拉取任务失败：连不上服务器"),
        row("10:02", "warn", "拉取任务失败：连不上服务器"),
        row("10:02", "warn", "心跳失败，稍后重试：连不上服务器"),
        row("10:03", "warn", "拉取任务失败：连不上服务器")},
       {"拉取任务失败：连不上服务器 ×3 10:01 10:03", "心跳失败，稍后重试：连不上服务器 ×2 10:01 10:02",
        "采集完成 · A 10:00"}},
      {"never folded past a row of the day's work",
       {row("10:00", "err", "采集失败 · A · 手机 X 断开了"), row("10:01", "info", "领到任务 · A"),
        row("10:02", "err", "采集失败 · A · 手机 X 断开了")},
       {"采集失败 · A · 手机 X 断开了 10:02", "领到任务 · A 10:01", "采集失败 · A · 手机 X 断开了 10:00"}},
      {"the day's own rows repeat as they are",
       {row("10:00", "ok", "采集完成 · A ¥1"), row("10:01", "ok", "采集完成 · A ¥1")},
       {"采集完成 · A ¥1 10:01", "采集完成 · A ¥1 10:00"}},
      {"another level is another kind",
       {row("10:00", "warn", "X"), row("10:01", "err", "X")},
       {"X 10:01", "X 10:00"}},
      {"too far down to fold",
       {row("10:00", "warn", "A"), row("10:01", "warn", "B"), row("10:02", "warn", "C"),
        row("10:03", "warn", "D"), row("10:04", "warn", "E"), row("10:05", "warn", "A")},
       {"A 10:05", "E 10:04", "D 10:03", "C 10:02", "B 10:01", "A 10:00"}},
  };
  for (const auto& c : cases) {
    std::deque<Json> feed;
    for (const auto& r : c.added) add_feed_row(feed, r, MAX_EVENTS);
    EXPECT_EQ(shown(feed), c.feed) << c.name;
  }
}

TEST(FeedFolding, AnHourOfOutageKeepsTheDaysHistoryAndTheLatestDetail) {
  std::deque<Json> feed;
  for (int i = 0; i < 200; ++i)
    add_feed_row(feed, row("09:00", "ok", ("采集完成 · 商品 " + std::to_string(i)).c_str()), MAX_EVENTS);
  for (int minute = 0; minute < 60; ++minute) {
    const std::string at = "10:" + std::string(minute < 10 ? "0" : "") + std::to_string(minute);
    add_feed_row(
        feed,
        row(at.c_str(), "warn", "心跳失败，稍后重试：连不上服务器", "无法连接云端（ConnectionRefused）"),
        MAX_EVENTS);
    for (int pull = 0; pull < 12; ++pull)
      add_feed_row(feed,
                   row(at.c_str(), "warn", "拉取任务失败：连不上服务器",
                       pull % 2 ? "无法连接云端（Timeout）" : "无法连接云端（ConnectionRefused）"),
                   MAX_EVENTS);
  }
  ASSERT_EQ(feed.size(), 202u) << "every row of the morning is still there";
  EXPECT_EQ(feed[0]["count"], 720);
  EXPECT_EQ(feed[0]["since"], "10:00");
  EXPECT_EQ(feed[0]["at"], "10:59");
  EXPECT_EQ(feed[0]["detail"], "无法连接云端（Timeout）") << "the latest detail";
  EXPECT_EQ(feed[1]["count"], 60);
  EXPECT_EQ(feed[2]["message"], "采集完成 · 商品 199");
}

TEST(FeedRow, StoredRowsAreReadBackCheckedMemberByMember) {
  const Json full = {{"at", "10:42"},
                     {"level", "warn"},
                     {"message", "拉取任务失败：连不上服务器"},
                     {"detail", "无法连接云端（ConnectionRefused）"},
                     {"count", 15},
                     {"since", "10:20"}};
  EXPECT_EQ(feed_row_from(full), full);
  EXPECT_EQ(feed_row_from(Json{{"at", "1"}, {"level", "ok"}, {"message", "m"}, {"extra", 1}}),
            (Json{{"at", "1"}, {"level", "ok"}, {"message", "m"}}));
  EXPECT_EQ(feed_row_from(Json{{"at", "1"}, {"level", "ok"}, {"message", "m"}, {"count", 1}, {"since", "0"}}),
            (Json{{"at", "1"}, {"level", "ok"}, {"message", "m"}}))
      << "a count of one is no fold";
  EXPECT_EQ(
      feed_row_from(Json{{"at", "1"}, {"level", "ok"}, {"message", "m"}, {"count", "3"}, {"detail", 5}}),
      (Json{{"at", "1"}, {"level", "ok"}, {"message", "m"}}));
  for (const Json& bad : {Json(1), Json::array(), Json{{"at", 1}, {"level", "ok"}, {"message", "m"}},
                          Json{{"level", "ok"}, {"message", "m"}}})
    EXPECT_EQ(feed_row_from(bad), std::nullopt) << bad.dump();
}

TEST(StatusModelFeed, TheLogGetsEveryLineTheFeedFolds) {
  support::LogCapture log;
  StatusModel model("cloud.example", {}, std::make_shared<testing::FakeClock>());
  for (int i = 0; i < 3; ++i)
    model.emit(EventLevel::warn, "拉取任务失败：连不上服务器", "无法连接云端（ConnectionRefused）",
               std::string("拉取任务失败：无法连接云端（ConnectionRefused）"));
  const Json events = model.snapshot()["events"];
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["count"], 3);
  EXPECT_EQ(events[0]["detail"], "无法连接云端（ConnectionRefused）");
  const std::string text = log.text();
  std::size_t lines = 0;
  for (auto at = text.find("拉取任务失败：无法连接云端（ConnectionRefused）"); at != std::string::npos;
       at = text.find("拉取任务失败：无法连接云端（ConnectionRefused）", at + 1))
    ++lines;
  EXPECT_EQ(lines, 3u) << text;
  EXPECT_EQ(text.find("拉取任务失败：连不上服务器"), std::string::npos) << "the log keeps the technical line";
}

TEST(StatusModelAnswers, AnAddressThatAnsweredIsRememberedAcrossRunnersByTheStore) {
  testing::TempDir dir;
  auto clock = std::make_shared<testing::FakeClock>();
  auto store = std::make_shared<ActivityStore>(dir.path() / "activity.json");
  {
    StatusModel model("cloud.example", {}, clock);
    model.keep_activity_in(store, "https://cloud.example/api");
    EXPECT_FALSE(model.answered_before());
    EXPECT_TRUE(model.snapshot()["server_answered_at"].is_null());
    model.note_answer();
    EXPECT_TRUE(model.answered_before());
    EXPECT_EQ(model.snapshot()["server_answered_at"], "2026-12-15 09:30");
  }
  clock->set_local(support::LocalTime{2026, 12, 16, 8, 5, 0, 0});
  StatusModel next("cloud.example", {}, clock);  // a restart of the client
  next.keep_activity_in(std::make_shared<ActivityStore>(dir.path() / "activity.json"),
                        "https://cloud.example/api");
  EXPECT_TRUE(next.answered_before());
  EXPECT_EQ(next.snapshot()["server_answered_at"], "2026-12-15 09:30");
  StatusModel other("other.example", {}, clock);
  other.keep_activity_in(store, "https://other.example/api");
  EXPECT_FALSE(other.answered_before()) << "another address has not answered";
}

}  // namespace
}  // namespace qox
