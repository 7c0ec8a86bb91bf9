// Whole scrapes (the driver, the target-app flow, the readers) against the simulated phone, one
// scenario variant per way a page can mislead: every case ends in the true snapshot or in a
// failure that says what was missing, never in a wrong value. Sleeps are recorded, never slept.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/scraper/evidence.hpp"
#include "agent/scraper/replay.hpp"
#include "agent/scraper/scrape_driver.hpp"
#include "agent/support/files.hpp"
#include "e2e/dewu_scenario.hpp"
#include "test_support.hpp"

namespace qox::scraper {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using qox::testing::dewu_quote;
using qox::testing::dewu_snapshot_with;
using qox::testing::DewuScenario;
using qox::testing::kDewuTrueSnapshot;

// The snapshot of the simulated product as its normal pages show it.
struct TrustCase {
  std::string name;
  std::vector<std::string> variants;
  std::string entry_type;
  std::string entry_value;
  json snapshot;                                       // expected snapshot without "raw"; null: a failure
  std::string failure;                                 // the failure's message
  std::vector<std::string> attempts = {"attempt_01"};  // attempt folders made
  double command_limit = 30;                           // seconds an adb command may take
  bool login = false;                                  // the failure is the login wall, at once
};

std::ostream& operator<<(std::ostream& out, const TrustCase& c) { return out << c.name; }

// A scrape that must post `snapshot`, and one that must fail after three attempts with `message`.
TrustCase posts(std::string name, std::vector<std::string> variants, std::string entry_type,
                std::string entry_value, json snapshot) {
  TrustCase c;
  c.name = std::move(name);
  c.variants = std::move(variants);
  c.entry_type = std::move(entry_type);
  c.entry_value = std::move(entry_value);
  c.snapshot = std::move(snapshot);
  return c;
}
TrustCase fails(std::string name, std::vector<std::string> variants, std::string entry_type,
                std::string entry_value, std::string message) {
  TrustCase c =
      posts(std::move(name), std::move(variants), std::move(entry_type), std::move(entry_value), nullptr);
  c.failure = "采集失败（重试 3 次）：" + message;
  c.attempts = {"attempt_01", "attempt_02", "attempt_03"};
  return c;
}

// A scrape that must end at once, in its first attempt, at the login wall.
TrustCase stops_at_login(std::string name, std::vector<std::string> variants, std::string entry_type,
                         std::string entry_value) {
  TrustCase c =
      posts(std::move(name), std::move(variants), std::move(entry_type), std::move(entry_value), nullptr);
  c.failure = "得物要求登录，请在设备上重新登录采集账号";
  c.login = true;
  return c;
}

std::vector<TrustCase> cases() {
  // The first tap hangs: it is cut at its limit, fails its attempt, and the next attempt works.
  TrustCase hang = posts("tap_hangs_once", {"tap_hangs"}, "deeplink", "1001", kDewuTrueSnapshot);
  hang.attempts = {"attempt_01", "attempt_02"};
  hang.command_limit = 2;
  return {
      fails("search_finds_only_other_products", {"search_without_product"}, "search", "Dior 真我香水 EDP",
            "搜索结果里没有要采的商品：Dior 真我香水 EDP"),
      posts("article_number_search_proved_by_the_page", {}, "search", "C099600459", kDewuTrueSnapshot),
      // The page's article number lies below its first screen: the page is scrolled to prove it is
      // the product searched for, and back; the number is no value of the first screen's snapshot.
      posts("article_number_search_proved_below_the_first_screen", {"article_number_below_the_first_screen"},
            "search", "C099600459", dewu_snapshot_with({{"article_number", nullptr}})),
      // A dialog over the home page that offers no way to decline it: the failure says so.
      fails("forced_update_over_the_home_page", {"forced_update_at_launch"}, "search", "Dior 真我香水 EDP",
            "未能打开商品详情页：首页被『发现新版本』对话框挡住"),
      // The deep link's own screen is the first cause, and the failure says it.
      fails("deep_link_to_a_gone_product_then_search", {}, "deeplink", "0000",
            "深链接没有打开商品详情页（屏幕上是『商品不存在或已下架』对话框），按商品编号搜索也没有找到："
            "搜索结果里没有要采的商品：0000"),
      posts(
          "tile_tap_ignored", {"tile_tap_ignored"}, "deeplink", "1001",
          dewu_snapshot_with({{"skus",
                               {dewu_quote("30ml", 30900, "in_stock"), dewu_quote("50ml", nullptr, "unknown"),
                                dewu_quote("100ml", 69900, "in_stock")}}})),
      posts(
          "tile_tap_closes_panel", {"tile_tap_closes_panel"}, "deeplink", "1001",
          dewu_snapshot_with({{"skus",
                               {dewu_quote("30ml", 30900, "in_stock"), dewu_quote("50ml", nullptr, "unknown"),
                                dewu_quote("100ml", nullptr, "unknown")}}})),
      // The main price's place shows "¥--": the price comes from the options; the strike-through
      // amount beside the placeholder is not taken for the price, nor (without a main price to
      // stand beside) for the market price.
      posts("no_main_price_release_price_and_recommendations", {"no_main_price"}, "deeplink", "1001",
            dewu_snapshot_with({{"market_price", nullptr}})),
      // The same with the main price's place empty, still loading.
      posts("main_price_placeholder_beside_an_unlabelled_market_price", {"main_price_placeholder"},
            "deeplink", "1001", dewu_snapshot_with({{"market_price", nullptr}})),
      fails("price_placeholders_everywhere", {"price_placeholders_everywhere"}, "deeplink", "1001",
            "没有读到价格：详情页没有主价，3 个规格也都没有价格"),
      posts("review_mentions_a_shortage", {"review_mentions_shortage"}, "deeplink", "1001",
            kDewuTrueSnapshot),
      posts("panel_price_arrives_after_the_tap", {"panel_price_late"}, "deeplink", "1001", kDewuTrueSnapshot),
      posts("panel_price_and_selection_line_arrive_after_the_tap", {"panel_price_late_line"}, "deeplink",
            "1001", kDewuTrueSnapshot),
      posts(
          "panel_price_never_follows_the_tap", {"panel_price_stuck"}, "deeplink", "1001",
          dewu_snapshot_with({{"skus",
                               {dewu_quote("30ml", 30900, "in_stock"), dewu_quote("50ml", nullptr, "unknown"),
                                dewu_quote("100ml", 69900, "in_stock")}}})),
      posts(
          "panel_shows_an_estimate_beside_a_placeholder", {"panel_estimate_placeholder"}, "deeplink", "1001",
          dewu_snapshot_with({{"skus",
                               {dewu_quote("30ml", 30900, "in_stock"), dewu_quote("50ml", nullptr, "unknown"),
                                dewu_quote("100ml", 69900, "in_stock")}}})),
      posts("pack_sizes_and_gift_boxes_stay_apart", {"pack_size_tiles"}, "deeplink", "1001",
            dewu_snapshot_with({{"skus",
                                 {dewu_quote("30ml", 30900, "in_stock"),
                                  {{"spec", "30ml*2"},
                                   {"price", 45900},
                                   {"sku_id", nullptr},
                                   {"stock_status", "in_stock"},
                                   {"raw_text", "30ml*2"}},
                                  {{"spec", "30ml礼盒"},
                                   {"price", 69900},
                                   {"sku_id", nullptr},
                                   {"stock_status", "in_stock"},
                                   {"raw_text", "30ml 礼盒"}}}}})),
      stops_at_login("logged_out_deep_link", {"logged_out"}, "deeplink", "1001"),
      stops_at_login("logged_out_search", {"logged_out_at_launch"}, "search", "Dior 真我香水 EDP"),
      posts("query_typed_without_the_titles_blanks", {}, "search", "Dior迪奥真我香水EDP", kDewuTrueSnapshot),
      posts("results_move_before_the_tap", {"results_shift"}, "search", "Dior 真我香水 EDP",
            kDewuTrueSnapshot),
      posts(
          "sold_out_tile_among_priced_tiles", {"sold_out_tile"}, "deeplink", "1001",
          dewu_snapshot_with({{"skus",
                               {dewu_quote("30ml", 30900, "in_stock"), dewu_quote("50ml", 45900, "in_stock"),
                                dewu_quote("100ml", nullptr, "out_of_stock")}}})),
      fails("no_price_anywhere", {"no_price_anywhere"}, "deeplink", "1001",
            "没有读到价格：详情页没有主价，3 个规格也都没有价格"),
      posts("review_with_a_block_phrase", {"review_block_phrase"}, "deeplink", "1001", kDewuTrueSnapshot),
      posts("search_text_with_stray_blanks", {}, "search", "  Dior  真我香水 EDP ", kDewuTrueSnapshot),
      posts("screenshot_fails", {"screencap_fails"}, "deeplink", "1001", kDewuTrueSnapshot),
      hang,
      // Other screen sizes: the same snapshots, also where only the bands tell the amounts apart.
      posts("screen_720x1600_search", {"screen_720x1600"}, "search", "Dior 真我香水 EDP", kDewuTrueSnapshot),
      posts("screen_720x1600_main_price_placeholder", {"screen_720x1600", "main_price_placeholder"},
            "deeplink", "1001", dewu_snapshot_with({{"market_price", nullptr}})),
      posts("screen_1440x3200_search", {"screen_1440x3200"}, "search", "Dior 真我香水 EDP",
            kDewuTrueSnapshot),
      posts("screen_1440x3200_main_price_placeholder", {"screen_1440x3200", "main_price_placeholder"},
            "deeplink", "1001", dewu_snapshot_with({{"market_price", nullptr}})),
  };
}

class ScrapeTrustTest : public ::testing::TestWithParam<TrustCase> {
 protected:
  qox::testing::TempDir dir_;
  qox::testing::ScopedEnv adb_{"ADB_PATH", qox::testing::bin("qox-phone-sim").c_str()};
  std::shared_ptr<qox::testing::RecordingSleeper> sleeps_ =
      std::make_shared<qox::testing::RecordingSleeper>();
  qox::testing::NarrationCapture narration_;
};

TEST_P(ScrapeTrustTest, TrueSnapshotOrAFailureSayingWhatWasMissing) {
  const TrustCase& c = GetParam();
  const DewuScenario phone(dir_.path() / "phone", DewuScenario::variant(c.variants));
  qox::testing::ScopedEnv scenario("QOX_PHONE_SIM_SCENARIO", phone.path().c_str());
  qox::testing::ScopedEnv state("QOX_PHONE_SIM_STATE", phone.state().c_str());

  ScrapeRequest request;
  request.entry_type = c.entry_type;
  request.entry_value = c.entry_value;
  request.output_dir = dir_.path() / "runs" / "run-1";
  request.device_id = qox::testing::kDewuSerial;
  request.adb_timeouts.command = c.command_limit;
  request.sleeper = sleeps_;

  std::optional<json> snapshot;
  std::string failure;
  bool login = false;
  try {
    snapshot = snapshot_json(run_scrape(request));
  } catch (const ScrapeFailed& e) {
    failure = e.what();
  } catch (const LoginRequired& e) {
    failure = e.what();
    login = true;
  }
  EXPECT_EQ(login, c.login);
  if (c.snapshot.is_null()) {
    EXPECT_FALSE(snapshot) << snapshot->dump();
    EXPECT_EQ(failure, c.failure);
  } else {
    ASSERT_TRUE(snapshot) << failure;
    snapshot->erase("raw");
    EXPECT_EQ(*snapshot, c.snapshot);
  }
  std::vector<std::string> attempts;
  for (const auto& entry : fs::directory_iterator(request.output_dir))
    attempts.push_back(entry.path().filename());
  std::sort(attempts.begin(), attempts.end());
  EXPECT_EQ(attempts, c.attempts);

  // The kept run read again, without the phone, gives what the scrape gave, and leaves the run
  // folder as it was.
  const std::string kept = support::read_file(request.output_dir / c.attempts.back() / EVIDENCE_FILE);
  const ReplayOutcome replay = replay_folder(request.output_dir, nullptr);
  if (snapshot) {
    ASSERT_TRUE(replay.snapshot) << replay.error.value_or("");
    json replayed = *replay.snapshot;
    replayed.erase("raw");
    EXPECT_EQ(replayed, *snapshot);
  } else {
    EXPECT_FALSE(replay.snapshot);
    EXPECT_EQ(replay.error, failure);
  }
  EXPECT_EQ(support::read_file(request.output_dir / c.attempts.back() / EVIDENCE_FILE), kept);
  EXPECT_EQ(replay.evidence.at("outcome"), Json::parse(kept).at("outcome"));

  if (HasFailure()) {
    for (const std::string& line : narration_.lines()) {
      if (line.rfind("[ADB]", 0) != 0 && line.rfind("[STD", 0) != 0) std::printf("  | %s\n", line.c_str());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Variants, ScrapeTrustTest, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<TrustCase>& info) { return info.param.name; });

}  // namespace
}  // namespace qox::scraper
