// The target-app flow against the simulated phone: cold start, deep link and search paths, the
// specification panel and its capacity tiles, the snapshot, and what the flow narrates, sleeps and
// leaves in the attempt folder. Sleeps are recorded, never slept.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <numeric>
#include <tuple>

#include "agent/scraper/adb/controller.hpp"
#include "agent/scraper/evidence.hpp"
#include "agent/scraper/price_source.hpp"
#include "agent/scraper/sources/dewu.hpp"
#include "agent/support/base64.hpp"
#include "agent/support/files.hpp"
#include "e2e/dewu_scenario.hpp"
#include "qox/build_config.hpp"
#include "test_support.hpp"

namespace qox::scraper {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using qox::Json;
using qox::testing::DewuScenario;
using qox::testing::kDewuSerial;
using qox::testing::NarrationCapture;
using qox::testing::RecordingSleeper;
using qox::testing::ScopedEnv;
using qox::testing::TempDir;

const char* const kIme = "com.android.adbkeyboard/.AdbIME";
// The title the flow must read from the simulated detail page of product 1001. It is also spliced
// into expected narration, so changing it here changes what those lines must say.
const std::string kTitle = "Dior迪奥 真我香水 女士浓香水 EDP 清新花香";

// Builds the link a wrapped entry value must end up in. The id is appended as it is, so a case
// with special characters passes it already percent-encoded. Called with an empty id it gives the
// bare prefix, which one test uses to cut the value out of a link.
std::string link_for(const std::string& id) {
  return std::string("dewu://") + build::DEWU_PRODUCT_LINK_HOST +
         "/router/product/ProductDetailPage?spuId=" + id;
}

// Index of the first transition with the given trigger and screen (or target text).
json& transition(json& scenario, const std::string& on, const std::string& text) {
  // The result is a reference into the scenario, so writing to it edits what the simulator will
  // run. A match on the target's text is tried before one on the screen.
  for (json& t : scenario["transitions"]) {
    if (t["on"] != on) continue;
    if (t.contains("target") && t["target"].value("text", "") == text) return t;
    // A transition without a "from" yields null here and is passed over, as is one whose "from" is
    // not a string. If nothing matches, the function throws, so an edit aimed at a transition that
    // is gone fails the test instead of changing nothing.
    if (t.value("from", json()).is_string() && t["from"] == text) return t;
  }
  throw std::runtime_error("no transition " + on + " " + text);
}

// One simulated phone per test (a fresh state folder each time `phone()` is called).
class DewuFlowTest : public ::testing::Test {
 protected:
  // Replaces the phone with a new one whose scenario may be changed by edit. Scenario,
  // environment, output folder, controller and narration are rebuilt and the recorded sleeps
  // dropped, so taps, dumps and files checked afterwards belong to this phone alone. SetUp has
  // already made a default phone, so a test needing a special one just calls this again. The
  // counter keeps the folders of successive phones apart inside the one temporary directory.
  void phone(const std::function<void(json&)>& edit = {}) {
    ++n_;
    // Recorders restore what was installed before them, so the old ones go first.
    narration_.reset();
    scenario_ = std::make_unique<DewuScenario>(dir_.path() / ("phone" + std::to_string(n_)), edit);
    // Both guards must end before new ones are made. Assigning straight over them would construct
    // the new guard first and destroy the old one after it, so the old guard's cleanup would run
    // on top of the new value.
    state_env_.reset();
    scenario_env_.reset();
    scenario_env_ = std::make_unique<ScopedEnv>("QOX_PHONE_SIM_SCENARIO", scenario_->path().c_str());
    state_env_ = std::make_unique<ScopedEnv>("QOX_PHONE_SIM_STATE", scenario_->state().c_str());
    out_ = dir_.path() / ("attempt" + std::to_string(n_));
    // The recorder is shared with the controller and outlives each phone, so it is emptied rather
    // than replaced. Without this, a loop over several phones would see the sleeps of earlier
    // cases.
    sleeps_->clear();
    controller_ = std::make_unique<ADBController>(kIme, std::string(kDewuSerial), true, std::nullopt,
                                                  AdbTimeouts{}, sleeps_);
    narration_ = std::make_unique<NarrationCapture>();
  }
  void SetUp() override { phone(); }
  // The flow's own account of a failed case.
  void TearDown() override {
    // Passing tests stay quiet. For a failed one the narration of the last phone is printed,
    // leaving out the lines that begin with "[STD".
    if (!HasFailure()) return;
    for (const std::string& line : narration_->lines()) {
      if (line.rfind("[STD", 0) != 0) std::printf("  | %s\n", line.c_str());
    }
  }

  // The narration line with the device label in front.
  static std::string said(const std::string& text) { return std::string("[") + kDewuSerial + "] " + text; }
  bool narrated(const std::string& text) const { return narration_->contains(said(text)); }
  std::vector<std::string> taps() const { return scenario_->commands_starting("input tap "); }
  // Collects the link of each "am start" in the order sent. It reads the journal's split words
  // rather than the raw command text, so the argument after "-d" is compared as the phone's shell
  // understood it, without quoting. A start without "-d", or with nothing after it, adds no entry.
  std::vector<std::string> deeplinks() const {
    std::vector<std::string> out;
    for (const json& j : scenario_->journal()) {
      const auto& w = j.value("words", json::array());
      if (w.size() < 2 || w[0] != "am" || w[1] != "start") continue;
      const auto d = std::find(w.begin(), w.end(), "-d");
      if (d != w.end() && d + 1 != w.end()) out.push_back(*(d + 1));
    }
    return out;
  }
  bool has(const std::string& file) const { return fs::exists(out_ / file); }

  // Declared first and therefore destroyed last: members go in reverse order, so the scenario,
  // environment guards, recorder and controller are gone before the folder they work in.
  TempDir dir_;
  int n_ = 0;
  // Makes the controller run the simulator binary in place of adb. It is a plain member, so it is
  // in force before SetUp builds the first phone and stays for the whole test.
  ScopedEnv adb_path_{"ADB_PATH", qox::testing::bin("qox-phone-sim").c_str()};
  std::unique_ptr<DewuScenario> scenario_;
  std::unique_ptr<ScopedEnv> scenario_env_, state_env_;
  std::shared_ptr<RecordingSleeper> sleeps_ = std::make_shared<RecordingSleeper>();
  std::unique_ptr<NarrationCapture> narration_;
  fs::path out_;
  // One controller per phone, as a scrape has: it remembers what it last saw of its screen.
  std::unique_ptr<ADBController> controller_;
  ADBController& adb() { return *controller_; }
  // Built once per test and kept across phone() calls, unlike the controller.
  DewuSource source_;
};

// --- the deep-link path, end to end -----------------------------------------------------------

TEST_F(DewuFlowTest, DeepLinkWithBareIdCollectsEveryCapacityAfterAColdStart) {
  // ASSERT rather than EXPECT, because the rest of the test reads files and a snapshot that exist
  // only if both steps succeed.
  ASSERT_TRUE(source_.open_product(adb(), "deeplink", "1001", out_));
  const std::optional<ProductSnapshot> snap = source_.collect(adb(), out_);
  ASSERT_TRUE(snap);

  // Cold start before the link, then the link with the bare id as spuId.
  const auto cmds = scenario_->shell_commands();
  // Gives the index of the first command with this prefix, or cmds.size() if there is none. A
  // missing "monkey" would thus fail the second comparison below, since no index exceeds the size.
  // A missing "am start" would pass it, and is caught by the check on deeplinks().
  const auto pos = [&](const std::string& prefix) {
    return std::find_if(cmds.begin(), cmds.end(),
                        [&](const std::string& c) { return c.rfind(prefix, 0) == 0; }) -
           cmds.begin();
  };
  EXPECT_LT(pos("am force-stop com.shizhuang.duapp"), pos("monkey -p com.shizhuang.duapp"));
  EXPECT_LT(pos("monkey -p com.shizhuang.duapp"), pos("am start"));
  EXPECT_EQ(deeplinks(), std::vector<std::string>{link_for("1001")});

  EXPECT_EQ(snap->title, kTitle);
  // Prices are whole numbers in hundredths of a yuan: the page's ¥309 is 30900.
  EXPECT_EQ(snap->price, 30900);
  EXPECT_EQ(snap->market_price, 42900);
  EXPECT_EQ(snap->sold_count, 32000);
  EXPECT_EQ(snap->article_number, "C099600459");
  EXPECT_EQ(snap->stock_status, "in_stock");
  ASSERT_EQ(snap->skus.size(), 3u);
  const struct {
    const char* spec;
    std::int64_t price;
  } want[] = {{"30ml", 30900}, {"50ml", 45900}, {"100ml", 69900}};
  // Quotes must come in the order of the tiles on the panel, since each is compared by index. The
  // size check above keeps the indexing within range.
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(snap->skus[i].spec, want[i].spec) << i;
    EXPECT_EQ(snap->skus[i].price, want[i].price) << i;
    EXPECT_EQ(snap->skus[i].stock_status, "in_stock") << i;
    EXPECT_EQ(snap->skus[i].raw_text, want[i].spec) << i;
    EXPECT_FALSE(snap->skus[i].sku_id) << i;
  }
  EXPECT_EQ(snap->lowest_price(), 30900);

  // Every file of a successful attempt: the home wait's looks close the two launch pop-ups on the
  // way; each tile's price is confirmed by a second dump. The detail page's look serves as the
  // snapshot, the panel step's pop-up pass and its current page too (copies, no further dumps).
  for (const char* f : {"home_01.xml", "home_02.xml", "home_03.xml", "detail_open_01.xml",
                        "detail_snapshot.xml", "detail_snapshot.png", "popup_check_01.xml",
                        "detail_current.xml", "sku_panel_try1_01.xml", "sku_selected_01.xml",
                        "sku_selected_01_check_01.xml", "sku_selected_02.xml", "sku_selected_02_check_01.xml",
                        "sku_selected_03.xml", "sku_selected_03_check_01.xml", "evidence.json"}) {
    EXPECT_TRUE(has(f)) << f;
  }
  // One confirming dump that agrees is enough, so no second check file may appear.
  EXPECT_FALSE(has("sku_selected_01_check_02.xml"));
  EXPECT_EQ(support::read_file(out_ / "detail_snapshot.png").substr(1, 3), "PNG");
  // home_current.xml comes from the step that enters the search page, which the deep link skips.
  // The next two absences show that the detail page was recognised at its first look and that the
  // pop-up pass did not need another round.
  EXPECT_FALSE(has("home_current.xml"));
  EXPECT_FALSE(has("detail_open_02.xml"));
  EXPECT_FALSE(has("popup_check_02.xml"));
  // Byte equality shows that the snapshot is a copy of the wait's dump. The dump count below, 3 +
  // 1 + 1 + 6 = 11, would be 12 if the snapshot had taken its own.
  EXPECT_EQ(support::read_file(out_ / "detail_snapshot.xml"),
            support::read_file(out_ / "detail_open_01.xml"));
  // One look per screen: three at the launch, the detail page, the panel, two per tile.
  EXPECT_EQ(scenario_->dumps(), 3u + 1 + 1 + 2 * 3);

  // Taps: two pop-ups, the specification entry, the three tiles, the panel's close button.
  EXPECT_EQ(taps(),
            (std::vector<std::string>{"input tap 540 1710", "input tap 335 1520", "input tap 140 1570",
                                      "input tap 200 1160", "input tap 540 1160", "input tap 880 1160",
                                      "input tap 1018 718"}));
  // Every screen was there at its first look: nothing was slept.
  EXPECT_TRUE(sleeps_->sleeps().empty());

  for (const std::string& line : std::vector<std::string>{
           "1. 重启并启动得物", "2. deeplink 直达详情页：" + link_for("1001"),
           "容量规格 3 个：['30ml', '50ml', '100ml']", "30ml → 30900 (in_stock)", "50ml → 45900 (in_stock)",
           "100ml → 69900 (in_stock)", "采集完成：" + kTitle + " 价格=30900 规格数=3 库存=in_stock"}) {
    EXPECT_TRUE(narrated(line)) << line;
  }
  // Checked directly on the recorder because this line carries no device label, which narrated()
  // would put in front.
  EXPECT_TRUE(narration_->contains("[popup] 关闭了 2 个弹窗"));
}

TEST_F(DewuFlowTest, ProductLinkKeepsCompleteLinksAndWrapsEverythingElse) {
  const struct {
    const char* value;
    std::string link;
  } cases[] = {
      {"1001", link_for("1001")},
      {"dewu://m.dewu.com/router/product/ProductDetailPage?spuId=1001&sourceName=share",
       "dewu://m.dewu.com/router/product/ProductDetailPage?spuId=1001&sourceName=share"},
      {"https://m.dewu.com/router/product/ProductDetailPage?spuId=1001",
       "https://m.dewu.com/router/product/ProductDetailPage?spuId=1001"},
      // Anything else is one query value: it cannot add parameters, a fragment or blanks.
      {"http://m.dewu.com/x", link_for("http%3A%2F%2Fm.dewu.com%2Fx")},
      {"dewu:/1001", link_for("dewu%3A%2F1001")},
      {"a b&c=d", link_for("a%20b%26c%3Dd")},
      {"123&foo=bar", link_for("123%26foo%3Dbar")},
      {"123#x", link_for("123%23x")},
      {"1001?spuId=2", link_for("1001%3FspuId%3D2")},
      {"A-1_2.3~", link_for("A-1_2.3~")},
      {"香水", link_for("%E9%A6%99%E6%B0%B4")},
      {" 1001\t", link_for("1001")},
  };
  for (const auto& c : cases) EXPECT_EQ(dewu::product_link(c.value), c.link) << c.value;

  // A complete link reaches the phone unchanged and opens the page.
  ASSERT_TRUE(dewu::open_product_by_deeplink(adb(), cases[1].value, out_));
  // The second case is used because its link has an "&" between two parameters. Left unquoted, the
  // phone's shell would end the command there and lose sourceName.
  EXPECT_EQ(deeplinks().back(), cases[1].link);
}

TEST_F(DewuFlowTest, HostileEntryValueReachesThePhoneAsOneLiteralArgument) {
  // Each value tries another way out of the argument: closing a single quote, closing a double
  // quote, command substitution and variables, command operators with a redirect, and a newline
  // that would start a second command.
  const std::vector<std::string> values = {
      "1001'; rm -rf /sdcard; echo '",
      "1001\"; reboot; \"",
      "$(reboot) `id` $HOME",
      "1001 && am force-stop com.android.systemui | cat > /sdcard/x",
      "1001\n reboot",
  };
  for (const std::string& v : values) {
    // The result is ignored on purpose: whether a page opens for such a value does not matter
    // here, just the command that reached the phone.
    dewu::open_product_by_deeplink(adb(), v, out_);
    // Finds the first journal entry whose second word is "start". A null result means no link was
    // sent, and the assertion below then stops the test before the entry's words are read.
    const json start = [&] {
      for (const json& j : scenario_->journal()) {
        if (j.value("words", json::array()).size() > 1 && j["words"][1] == "start") return j;
      }
      return json();
    }();
    ASSERT_FALSE(start.is_null()) << v;
    // The whole word list is compared, so a value that split into extra words or lost part of
    // itself would fail, even if the link still appeared somewhere in the command.
    EXPECT_EQ(start["words"],
              json({"am", "start", "-W", "-a", "android.intent.action.VIEW", "-d", dewu::product_link(v)}))
        << v;
    // The value arrives as one encoded query value.
    const std::string value = dewu::product_link(v).substr(link_for("").size());
    EXPECT_EQ(value.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~%"),
              std::string::npos)
        << v;
    EXPECT_EQ(start["unquoted_meta"], "") << v;
    EXPECT_FALSE(start.contains("segments")) << v;
    // The next value needs an empty journal, because the lookup above takes the first "start" it
    // finds. The first value runs on the phone made by SetUp.
    phone();
  }
}

TEST_F(DewuFlowTest, FailedDeepLinkFallsBackToSearchingTheSameValueWithASecondColdStart) {
  // The search finds only other products: the one it opens is no evidence of "0000".
  try {
    // Caught by hand instead of with EXPECT_THROW, because the message itself is under test: it
    // must give the reason the link failed, then the reason the search failed. FAIL() covers the
    // case where a product is opened after all.
    source_.open_product(adb(), "deeplink", "0000", out_);
    FAIL() << "a product was opened";
  } catch (const ProductNotFound& e) {
    // What the deep link showed comes first: it is why the search ran at all.
    EXPECT_EQ(std::string(e.what()),
              "深链接没有打开商品详情页（屏幕上是『商品不存在或已下架』对话框），按商品编号搜索也没有找到："
              "搜索结果里没有要采的商品：0000");
  }
  for (int i = 1; i <= 8; ++i) EXPECT_TRUE(has("detail_open_0" + std::to_string(i) + ".xml")) << i;
  EXPECT_TRUE(narrated("[WARN] deeplink 打开失败，退回搜索方式"));
  EXPECT_TRUE(narrated("3. 搜索：0000"));
  // One cold start belongs to the link and one to the search, so the fallback begins from a
  // freshly launched app and not from the dialog the link left on screen. The link itself is not
  // sent again.
  EXPECT_EQ(scenario_->commands_starting("am force-stop").size(), 2u);
  EXPECT_EQ(scenario_->commands_starting("monkey").size(), 2u);
  EXPECT_EQ(deeplinks(), std::vector<std::string>{link_for("0000")});
  // Eight looks for the link's page, a short pause between each two.
  const std::vector<double> slept = sleeps_->sleeps();
  // Eight looks have seven gaps between them. Just the 0.5 entries are counted, so sleeps of
  // another length elsewhere in the flow would not disturb the check.
  EXPECT_EQ(std::count(slept.begin(), slept.end(), 0.5), 7);
}

// --- the search path ------------------------------------------------------------------------

TEST_F(DewuFlowTest, SearchTypesTheQueryAndOpensTheBestMatch) {
  ASSERT_TRUE(source_.open_product(adb(), "search", "Dior 真我香水 EDP", out_));
  EXPECT_TRUE(deeplinks().empty());
  // The home search box [24,150][1056,228]: 35 % in, middle height; then the best card's centre.
  const auto t = taps();
  // Guards the indexing below. The first two taps close the launch pop-ups, so index 2 is the
  // search box.
  ASSERT_GE(t.size(), 4u);
  // 24 + 0.35 × (1056 − 24) = 385.2, cut to 385, and (150 + 228) / 2 = 189.
  EXPECT_EQ(t[2], "input tap 385 189");
  EXPECT_EQ(t.back(), "input tap 190 710");
  // A single broadcast means the typed text was found in the box at the first verification and was
  // not sent again.
  EXPECT_EQ(scenario_->commands_starting("am broadcast -a ADB_INPUT_B64").size(), 1u);
  for (const char* f : {"home_01.xml", "home_current.xml", "search_page_01.xml",
                        "search_input_attempt_01.xml", "search_input_verify_01.xml", "search_results.xml",
                        "search_results_check_01.xml", "detail_open_01.xml"}) {
    EXPECT_TRUE(has(f)) << f;
  }
  for (const std::string& line :
       std::vector<std::string>{"2. 进入搜索页", "3. 搜索：Dior 真我香水 EDP", "搜索结果 7 条",
                                "4. 进入详情页：Dior迪奥 真我香水 EDP 浓香水"}) {
    EXPECT_TRUE(narrated(line)) << line;
  }
}

TEST_F(DewuFlowTest, ResultsThatMoveAreLookedAtAgainBeforeTheTap) {
  // A promoted card arrives on top after the first look: the card is tapped where it now is.
  phone(DewuScenario::variant({"results_shift"}));
  ASSERT_TRUE(source_.open_product(adb(), "search", "Dior 真我香水 EDP", out_));
  // Without the shift the same card is tapped at 190 710, so a flow that trusted its first look
  // would hit whatever had moved into that place.
  EXPECT_EQ(taps().back(), "input tap 190 1230");
  EXPECT_TRUE(has("search_results_check_02.xml"));
  // The first check finds the card out of place and causes one more look; the second settles it,
  // so there is no third.
  EXPECT_FALSE(has("search_results_check_03.xml"));
  EXPECT_TRUE(narrated("[WARN] 搜索结果还在变动（Dior迪奥 真我香水 EDP 浓香水 不在原处），再看一次"));
  const Json search = read_evidence(out_)["search"];
  EXPECT_EQ(search["looks"], Json::array({"search_results_check_01.xml", "search_results_check_02.xml"}));
  // The evidence holds the bounds that were really tapped: (40 + 340) / 2 = 190 and (1188 + 1272)
  // / 2 = 1230, the point checked above.
  EXPECT_EQ(search["chosen"]["bounds"], Json::array({40, 1188, 340, 1272}));
  EXPECT_EQ(read_evidence(out_)["product"]["page_title"], kTitle);
}

TEST_F(DewuFlowTest, EvidenceNamesThePlaceOfEveryValue) {
  ASSERT_TRUE(source_.open_product(adb(), "deeplink", "1001", out_));
  ASSERT_TRUE(source_.collect(adb(), out_));
  const Json evidence = read_evidence(out_);
  // The product's identity is credited to the dump in which the page was recognised, while the
  // fields below are credited to the snapshot. Both files hold the same screen, but each value
  // names the file it was read from.
  EXPECT_EQ(evidence["product"]["dump"], "detail_open_01.xml");
  const Json& price = evidence["fields"]["price"];
  EXPECT_EQ(price["value"], 30900);
  EXPECT_EQ(price["dump"], "detail_snapshot.xml");
  EXPECT_EQ(price["node"]["text"], "¥309");
  EXPECT_EQ(price["node"]["bounds"], Json::array({40, 1166, 260, 1250}));
  const Json& quotes = evidence["skus"]["quotes"];
  ASSERT_EQ(quotes.size(), 3u);
  EXPECT_EQ(evidence["skus"]["panel"], "sku_panel_try1_01.xml");
  EXPECT_EQ(quotes[1]["spec"], "50ml");
  EXPECT_EQ(quotes[1]["tile"]["node"]["id"], "com.shizhuang.duapp:id/tvName");
  // Both looks at the tile are listed, and the price is credited to the second, the one that
  // confirmed it.
  EXPECT_EQ(quotes[1]["dumps"], Json::array({"sku_selected_02.xml", "sku_selected_02_check_01.xml"}));
  EXPECT_EQ(quotes[1]["price"]["value"], 45900);
  EXPECT_EQ(quotes[1]["price"]["dump"], "sku_selected_02_check_01.xml");
  EXPECT_EQ(quotes[1]["price"]["node"]["text"], "¥459");
  EXPECT_EQ(quotes[1]["stock_status"]["value"], "in_stock");
}

TEST_F(DewuFlowTest, UnconfirmedHomeStopsTheSearchButNotTheDeepLink) {
  // Sends the first transition to another screen so that the home page never shows. It is picked
  // by position, so this test depends on the order of the scenario's transitions.
  const auto no_home = [](json& s) { s["transitions"][0]["to"] = "not_found"; };
  phone(no_home);
  EXPECT_FALSE(source_.open_product(adb(), "search", "Dior 999", out_));
  EXPECT_TRUE(narrated("[WARN] 未能确认得物首页已就绪"));
  EXPECT_TRUE(has("home_08.xml"));
  // That file is written on entering the search page. Its absence, like the missing narration
  // below, shows that the flow stopped after its eight looks for the home page.
  EXPECT_FALSE(has("home_current.xml"));
  EXPECT_FALSE(narrated("2. 进入搜索页"));

  phone(no_home);
  // The link opens its page without passing through the home screen, so an unconfirmed home costs
  // a warning and nothing more.
  EXPECT_TRUE(source_.open_product(adb(), "deeplink", "1001", out_));
  EXPECT_TRUE(narrated("[WARN] 未能确认得物首页已就绪"));
  EXPECT_EQ(deeplinks(), std::vector<std::string>{link_for("1001")});
}

TEST_F(DewuFlowTest, SearchEntryTapPoint) {
  // A screen whose sole child is the search box, with the given bounds and no text, so the tap
  // point can come from nothing but the box.
  const auto box = [](const std::string& bounds) {
    return json{
        {"nodes",
         json::array({{{"bounds", "[0,0][1080,2400]"},
                       {"children", json::array({{{"resource-id", "com.shizhuang.duapp:id/bgSearchView"},
                                                  {"clickable", true},
                                                  {"bounds", bounds}}})}}})}};
  };
  const auto text_only =
      json{{"nodes", json::array({{{"bounds", "[0,0][1080,2400]"},
                                   {"children", json::array({{{"content-desc", "搜索得物"},
                                                              {"bounds", "[200,140][600,240]"}}})}}})}};
  const auto bare = json{
      {"nodes",
       json::array({{{"bounds", "[0,0][1080,2400]"},
                     {"children", json::array({{{"text", "推荐"}, {"bounds", "[24,250][170,310]"}}})}}})}};
  // A box is tapped 35 % in from its left edge: 100 + 0.35 × 800 = 380, and 0 + 0.35 × 101 =
  // 35.35, cut to 35. An entry found by its text or description is tapped in the middle: (100 +
  // 500) / 2 = 300 and (200 + 600) / 2 = 400. With neither, a fixed point is used, and that is the
  // one case that warns.
  const struct {
    const char* name;
    json screen;
    const char* tap;
    bool warned;
  } cases[] = {
      {"box 100..900", box("[100,150][900,230]"), "input tap 380 190", false},
      {"box 0..101 truncates", box("[0,150][101,230]"), "input tap 35 190", false},
      {"box without bounds falls to the text",
       json{{"nodes",
             json::array(
                 {{{"bounds", "[0,0][1080,2400]"},
                   {"children",
                    json::array({{{"resource-id", "com.shizhuang.duapp:id/bgSearchView"}, {"bounds", ""}},
                                 {{"text", "搜索商品"}, {"bounds", "[100,150][500,230]"}}})}}})}},
       "input tap 300 190", false},
      {"text in the description", text_only, "input tap 400 190", false},
      {"nothing", bare, "input tap 380 189", true},
  };
  for (const auto& c : cases) {
    // The phone starts on the case's screen, and the added transition names no target, so the
    // search page follows wherever the tap lands. A wrong point therefore shows up as a wrong
    // command in taps(), not as a page that failed to open.
    phone([&](json& s) {
      s["screens"]["case"] = c.screen;
      s["devices"][0]["screen"] = "case";
      s["transitions"].push_back({{"on", "tap"}, {"from", "case"}, {"to", "search"}});
    });
    ASSERT_TRUE(dewu::open_search_page(adb(), out_)) << c.name;
    EXPECT_TRUE(has("home_current.xml")) << c.name;
    // The step is called without a launch before it, so there are no pop-up taps and the entry's
    // tap must be the one tap sent.
    EXPECT_EQ(taps(), std::vector<std::string>{c.tap}) << c.name;
    EXPECT_EQ(narrated("[WARN] 未找到搜索入口，使用兜底坐标"), c.warned) << c.name;
    EXPECT_TRUE(sleeps_->sleeps().empty()) << c.name;
  }
}

TEST_F(DewuFlowTest, ResultsWithoutCardsOpenNothing) {
  phone([](json& s) {
    s["screens"]["results"] = {
        {"nodes",
         json::array(
             {{{"bounds", "[0,0][1080,2400]"},
               {"children", json::array({{{"text", "暂无结果"}, {"bounds", "[300,900][780,980]"}}})}}})}};
  });
  // An empty result list is reported by returning false; the exception is kept for a search that
  // opened some other product.
  EXPECT_FALSE(source_.open_product(adb(), "search", "Dior 999", out_));
  EXPECT_TRUE(narrated("搜索结果 0 条"));
  EXPECT_TRUE(narrated("[ERROR] 搜索无结果：Dior 999"));
  // This is where the best card sits in the normal results, so a tap there would mean the flow
  // tapped from habit and not from what it saw.
  EXPECT_TRUE(scenario_->commands_starting("input tap 190 710").empty());
  EXPECT_FALSE(has("detail_open_01.xml"));
}

TEST_F(DewuFlowTest, QueryIsTrimmedAndItsBlanksCollapsedBeforeTyping) {
  // The blanks include U+3000, the full-width space. Next to an ordinary one it forms a single
  // run, which becomes one space.
  ASSERT_TRUE(source_.open_product(adb(), "search", " Dior  真我香水\u3000 EDP  ", out_));
  const auto typed = scenario_->commands_starting("am broadcast -a ADB_INPUT_B64");
  ASSERT_EQ(typed.size(), 1u);  // verified at the first try
  EXPECT_EQ(typed[0],
            "am broadcast -a ADB_INPUT_B64 --es msg " + support::base64_encode("Dior 真我香水 EDP"));
  EXPECT_TRUE(narrated("3. 搜索：Dior 真我香水 EDP"));
  EXPECT_TRUE(narrated("4. 进入详情页：Dior迪奥 真我香水 EDP 浓香水"));
  EXPECT_FALSE(has("search_input_attempt_02.xml"));
}

// --- the specification panel ----------------------------------------------------------------

TEST_F(DewuFlowTest, SpecificationEntry) {
  // A null detail keeps the scenario's own page. The second case shows that the buy button stands
  // in when there is no specification entry, and leads to the same three quotes.
  const struct {
    const char* name;
    const char* detail;
    const char* entry_tap;  // nullptr: no panel
    std::size_t quotes;
  } cases[] = {
      {"选择规格", nullptr, "input tap 140 1570", 3},
      {"buy button", "detail_buy_only.xml", "input tap 820 2316", 3},
      {"neither", "detail_no_entry.xml", nullptr, 0},
  };
  for (const auto& c : cases) {
    phone([&](json& s) {
      if (c.detail) s["screens"]["detail"]["dump"] = DewuScenario::dump(c.detail);
    });
    ASSERT_TRUE(source_.open_product(adb(), "deeplink", "1001", out_)) << c.name;
    const std::optional<ProductSnapshot> snap = source_.collect(adb(), out_);
    ASSERT_TRUE(snap) << c.name;
    EXPECT_EQ(snap->skus.size(), c.quotes) << c.name;
    // The main price comes from the detail page, so it is the same whether or not a panel opened.
    EXPECT_EQ(snap->price, 30900) << c.name;
    const auto t = taps();
    if (c.entry_tap) {
      // Index 2 again: the two launch pop-ups are closed before the entry is tapped.
      EXPECT_EQ(t[2], c.entry_tap) << c.name;
    } else {
      EXPECT_EQ(t.size(), 2u) << c.name;  // the pop-ups only
      EXPECT_TRUE(narrated("[WARN] 未找到规格入口，按单规格商品处理")) << c.name;
      EXPECT_FALSE(has("sku_panel_try1_01.xml")) << c.name;
      EXPECT_TRUE(narrated("采集完成：" + kTitle + " 价格=30900 规格数=0 库存=in_stock")) << c.name;
    }
  }
}

TEST_F(DewuFlowTest, PanelThatShowsOnlyOnTheSecondTap) {
  // With min_hits at 2 the first tap on the entry leaves the page as it was and the second opens
  // the panel.
  phone([](json& s) { transition(s, "tap", "选择规格")["min_hits"] = 2; });
  ASSERT_TRUE(source_.open_product(adb(), "deeplink", "1001", out_));
  const std::optional<ProductSnapshot> snap = source_.collect(adb(), out_);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->skus.size(), 3u);
  // The first try uses up its four looks before the entry is tapped again. The panel is then there
  // at the first look of the second try, so that try leaves one file.
  for (const char* f : {"sku_panel_try1_01.xml", "sku_panel_try1_04.xml", "sku_panel_try2_01.xml"}) {
    EXPECT_TRUE(has(f)) << f;
  }
  EXPECT_FALSE(has("sku_panel_try2_02.xml"));
  EXPECT_TRUE(narrated("[WARN] 规格面板未出现，重试 1/2"));
  EXPECT_FALSE(narrated("[WARN] 规格面板未出现，重试 2/2"));
  EXPECT_EQ(scenario_->commands_starting("input tap 140 1570").size(), 2u);
}

TEST_F(DewuFlowTest, PanelThatNeverShowsGivesNoQuotes) {
  // Far more hits than the flow makes, so both tries run out. A missing panel costs the quotes but
  // not the snapshot, which keeps the page's price.
  phone([](json& s) { transition(s, "tap", "选择规格")["min_hits"] = 99; });
  ASSERT_TRUE(source_.open_product(adb(), "deeplink", "1001", out_));
  const std::optional<ProductSnapshot> snap = source_.collect(adb(), out_);
  ASSERT_TRUE(snap);
  EXPECT_TRUE(snap->skus.empty());
  EXPECT_EQ(snap->price, 30900);
  EXPECT_TRUE(narrated("[WARN] 规格面板未出现，重试 2/2"));
  EXPECT_TRUE(has("sku_panel_try2_04.xml"));
}

TEST_F(DewuFlowTest, TileWhoseDumpFailsIsSkippedAndTheNextKeepsItsNumber) {
  // On the panel screen: the wait's look first, then the first tile's dump fails.
  phone([](json& s) {
    // skip lets the wait's look at the panel through, and count makes the next three dumps on that
    // screen fail. The fault is tied to the first tile's screen; selecting 50ml shows another one,
    // where dumps work.
    s["faults"] = json::array(
        {{{"command", "uiautomator"}, {"screen", "panel"}, {"kind", "no_dump"}, {"skip", 1}, {"count", 3}}});
  });
  ASSERT_TRUE(source_.open_product(adb(), "deeplink", "1001", out_));
  const std::optional<ProductSnapshot> snap = source_.collect(adb(), out_);
  ASSERT_TRUE(snap);
  // A tile without a dump gives no quote at all, so 50ml moves to index 0. The file numbers still
  // follow the tile's place on the panel: 50ml writes sku_selected_02.xml, and number 01 is left
  // with an error file.
  ASSERT_EQ(snap->skus.size(), 2u);
  EXPECT_EQ(snap->skus[0].spec, "50ml");
  EXPECT_EQ(snap->skus[1].spec, "100ml");
  EXPECT_TRUE(narrated("[WARN] 30ml 选中后 dump 失败"));
  EXPECT_TRUE(has("sku_selected_01.error.txt"));
  EXPECT_TRUE(has("sku_selected_02.xml"));
  EXPECT_TRUE(has("sku_selected_03.xml"));
  // The failed dump does not cause a second tap on the tile.
  EXPECT_EQ(scenario_->commands_starting("input tap 200 1160").size(), 1u);
}

TEST_F(DewuFlowTest, UnitPricesAreNeverPrices) {
  // 50ml selected without a panel price: its tile's unit price is no price; 100ml is sold out.
  phone([&](json& s) {
    s["screens"]["panel_50ml"]["dump"] = DewuScenario::dump("sku_panel_50ml_no_price.xml");
    s["screens"]["panel_100ml"]["dump"] = DewuScenario::dump("sku_panel_100ml_sold_out.xml");
  });
  ASSERT_TRUE(source_.open_product(adb(), "deeplink", "1001", out_));
  const std::optional<ProductSnapshot> snap = source_.collect(adb(), out_);
  ASSERT_TRUE(snap);
  // A missing price has two readings. With a sold-out mark on the panel the quote is out_of_stock;
  // with no mark it is unknown and a warning is narrated, because nothing on the screen explains
  // the gap.
  const std::vector<std::tuple<std::string, std::optional<std::int64_t>, std::string>> quotes = {
      {"30ml", 30900, "in_stock"},
      {"50ml", std::nullopt, "unknown"},
      {"100ml", std::nullopt, "out_of_stock"}};
  ASSERT_EQ(snap->skus.size(), quotes.size());
  for (std::size_t i = 0; i < quotes.size(); ++i) {
    EXPECT_EQ(snap->skus[i].spec, std::get<0>(quotes[i])) << i;
    EXPECT_EQ(snap->skus[i].price, std::get<1>(quotes[i])) << i;
    EXPECT_EQ(snap->skus[i].stock_status, std::get<2>(quotes[i])) << i;
  }
  for (const char* line :
       {"[WARN] 50ml 未解析到价格，且页面没有缺货标记", "50ml → 无 (unknown)", "100ml → 无 (out_of_stock)"}) {
    EXPECT_TRUE(narrated(line)) << line;
  }
  // Not every quote is sold out, so the page's own status stands.
  EXPECT_EQ(snap->stock_status, "in_stock");
}

TEST_F(DewuFlowTest, StockStatusOfTheSnapshotFromItsQuotes) {
  // Panels not listed keep their usual dump. In the second case 100ml therefore stays at 69900,
  // and the lowest of 15900, 29900 and 69900 becomes the snapshot's price. In the first case the
  // main price stays although nothing can be bought, since price and stock are decided separately.
  const struct {
    const char* name;
    const char* detail;
    std::map<std::string, std::string> panels;
    std::optional<std::int64_t> price;
    std::string stock;
  } cases[] = {
      // Every quote sold out: the snapshot is sold out despite its main price.
      {"all sold out",
       nullptr,
       {{"panel", "sku_panel_sold_out.xml"},
        {"panel_50ml", "sku_panel_50ml_sold_out.xml"},
        {"panel_100ml", "sku_panel_100ml_sold_out.xml"}},
       30900,
       "out_of_stock"},
      // No main price: the lowest quote supplies it, and the priced quotes say it is in stock.
      {"price from quotes",
       "detail_no_price.xml",
       {{"panel", "sku_panel_30ml_159.xml"}, {"panel_50ml", "sku_panel_50ml_299.xml"}},
       15900,
       "in_stock"},
  };
  for (const auto& c : cases) {
    phone([&](json& s) {
      if (c.detail) s["screens"]["detail"]["dump"] = DewuScenario::dump(c.detail);
      for (const auto& [screen, file] : c.panels) s["screens"][screen]["dump"] = DewuScenario::dump(file);
    });
    ASSERT_TRUE(source_.open_product(adb(), "deeplink", "1001", out_)) << c.name;
    const std::optional<ProductSnapshot> snap = source_.collect(adb(), out_);
    ASSERT_TRUE(snap) << c.name;
    EXPECT_EQ(snap->price, c.price) << c.name;
    ASSERT_EQ(snap->skus.size(), 3u) << c.name;
    EXPECT_EQ(snap->stock_status, c.stock) << c.name;
  }
}

TEST_F(DewuFlowTest, TileTapTheAppIgnoresIsTriedOnceMoreThenLeftUnpriced) {
  phone(DewuScenario::variant({"tile_tap_ignored"}));
  ASSERT_TRUE(source_.open_product(adb(), "deeplink", "1001", out_));
  const std::optional<ProductSnapshot> snap = source_.collect(adb(), out_);
  ASSERT_TRUE(snap);
  // One tap and one repeat, then the flow moves on. The repeat gets its own file, so the dump of
  // the first attempt is kept.
  EXPECT_EQ(scenario_->commands_starting("input tap 540 1160").size(), 2u);
  EXPECT_TRUE(has("sku_selected_02.xml"));
  EXPECT_TRUE(has("sku_selected_02_retry.xml"));
  // The ignored tile does not disturb the next one: 100ml is selected at its first tap and priced
  // as usual.
  EXPECT_FALSE(has("sku_selected_03_retry.xml"));
  for (const char* line :
       {"[WARN] 50ml 点击后没有选中，再点一次", "[WARN] 50ml 点了两次都没有选中，不记录价格",
        "50ml → 无 (unknown)", "100ml → 69900 (in_stock)"}) {
    EXPECT_TRUE(narrated(line)) << line;
  }
  // The second tap is looked at like the first: nothing slept.
  EXPECT_TRUE(sleeps_->sleeps().empty());
}

TEST_F(DewuFlowTest, TapThatClosesThePanelEndsTheTaps) {
  phone(DewuScenario::variant({"tile_tap_closes_panel"}));
  ASSERT_TRUE(source_.open_product(adb(), "deeplink", "1001", out_));
  const std::optional<ProductSnapshot> snap = source_.collect(adb(), out_);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->price, 30900);  // the detail page's, read before the panel opened
  // No tap on 100ml, no close button, no BACK: the panel is gone and the page must stay.
  EXPECT_TRUE(scenario_->commands_starting("input tap 880 1160").empty());
  EXPECT_TRUE(scenario_->commands_starting("input tap 1018 718").empty());
  EXPECT_TRUE(scenario_->commands_starting("input keyevent BACK").empty());
  // Tiles that can no longer be tapped still get a quote, unpriced and unknown. This differs from
  // a tile whose dump failed, which is left out of the list.
  for (const char* line : {"[WARN] 50ml 点击后规格面板关闭了，不记录价格",
                           "[WARN] 规格面板已关闭，100ml 不记录价格", "100ml → 无 (unknown)"}) {
    EXPECT_TRUE(narrated(line)) << line;
  }
}

TEST_F(DewuFlowTest, FailedScreenshotCostsOnlyTheThumbnail) {
  phone(DewuScenario::variant({"screencap_fails"}));
  ASSERT_TRUE(source_.open_product(adb(), "deeplink", "1001", out_));
  const std::optional<ProductSnapshot> snap = source_.collect(adb(), out_);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->skus.size(), 3u);
  EXPECT_FALSE(has("detail_snapshot.png"));
  EXPECT_TRUE(has("detail_snapshot.xml"));
  const auto lines = narration_->lines();
  // Matched by its beginning, because the line ends with the text of the failed command. The count
  // of exactly one also shows that the warning is not repeated.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.rfind(said("[WARN] 详情页截图失败，本次没有商品图：命令执行失败: "),
                                           0) == 0;
                          }),
            1);
}

TEST_F(DewuFlowTest, SearchThatOpensAnotherProductSaysWhatItOpened) {
  phone(DewuScenario::variant({"search_without_product"}));
  // Opening the wrong product throws instead of returning false, and the narrated error names the
  // page that was opened, so a reader can tell it from an empty result list.
  EXPECT_THROW(source_.open_product(adb(), "search", "Dior 真我香水 EDP", out_), ProductNotFound);
  EXPECT_TRUE(
      narrated("[ERROR] 搜索结果里没有要采的商品：Dior 真我香水 EDP（打开的是：Dior迪奥 烈艳蓝金唇膏 999 "
               "经典正红 哑光 "
               "3.5g，货号 C017300999）"));
  // By article number the card proves nothing, the page does.
  phone();
  // The spaced, lower-case query stands for C099600459, so blanks and letter case do not count
  // when it is compared with the page's article number. A fresh phone is needed because the one
  // above runs the variant without the product.
  EXPECT_TRUE(source_.open_product(adb(), "search", "c0996 00459", out_));
}

TEST_F(DewuFlowTest, ClosingThePanel) {
  TempDir files;
  const fs::path no_bounds = files.path() / "no_bounds.xml";
  // Written by hand to get a close button that is present but has no bounds to tap, beside a panel
  // that does have them.
  support::write_file(no_bounds,
                      "<?xml version='1.0' encoding='UTF-8' standalone='yes' ?><hierarchy rotation=\"0\">"
                      "<node text=\"\" resource-id=\"com.shizhuang.duapp:id/ivOBClose\" bounds=\"\" />"
                      "<node text=\"\" resource-id=\"com.shizhuang.duapp:id/bottomSheetBehavior\" "
                      "bounds=\"[0,640][1080,2400]\" /></hierarchy>");
  // The close button is tapped when the dump gives it a place; in the other three cases the flow
  // falls back to BACK. The detail page serves as the dump without a close button.
  const struct {
    const char* name;
    std::optional<fs::path> panel;
    const char* command;
  } cases[] = {
      {"close button", fs::path(DewuScenario::base_dump("sku_panel.xml")), "input tap 1018 718"},
      {"no close button", fs::path(DewuScenario::base_dump("detail.xml")), "input keyevent BACK"},
      {"close button without bounds", no_bounds, "input keyevent BACK"},
      {"no panel dump", std::nullopt, "input keyevent BACK"},
  };
  for (const auto& c : cases) {
    phone();
    dewu::close_sku_panel(adb(), c.panel);
    // The full command list is compared, so closing sends this one command and takes no dump to
    // see whether it worked.
    EXPECT_EQ(scenario_->shell_commands(), std::vector<std::string>{c.command}) << c.name;
    EXPECT_TRUE(sleeps_->sleeps().empty()) << c.name;
  }
}

TEST_F(DewuFlowTest, CollectWithoutSkusOpensNoPanel) {
  ASSERT_TRUE(source_.open_product(adb(), "deeplink", "1001", out_));
  const std::optional<ProductSnapshot> snap = source_.collect(adb(), out_, /*collect_skus=*/false);
  ASSERT_TRUE(snap);
  EXPECT_TRUE(snap->skus.empty());
  EXPECT_EQ(snap->price, 30900);
  // That file belongs to the panel step, so its absence shows the step was skipped as a whole. The
  // two taps below are the launch pop-ups.
  EXPECT_FALSE(has("detail_current.xml"));
  EXPECT_EQ(taps().size(), 2u);
}

TEST_F(DewuFlowTest, BlockedDetailPagesRaise) {
  phone();
  // Opening succeeds even for a blocked page; the block is found when collect reads the snapshot.
  // Each kind has its own exception: 7001 asks for a login and 7002 triggers risk control.
  ASSERT_TRUE(source_.open_product(adb(), "deeplink", "7001", out_));
  EXPECT_THROW(source_.collect(adb(), out_), LoginRequired);
  // A blocked page is known before its screenshot would be taken.
  EXPECT_FALSE(has("detail_snapshot.png"));
  // The dump that shows the block stays in the attempt folder.
  EXPECT_TRUE(has("detail_snapshot.xml"));

  phone();
  ASSERT_TRUE(source_.open_product(adb(), "deeplink", "7002", out_));
  EXPECT_THROW(source_.collect(adb(), out_), RiskControlTriggered);
}

TEST_F(DewuFlowTest, DetailDumpThatFailsGivesNothing) {
  phone([](json& s) {
    // The skipped dump is the wait's look at the detail page, so opening works and the next dump
    // of that screen fails.
    s["faults"] =
        json::array({{{"command", "uiautomator"}, {"screen", "detail"}, {"kind", "no_dump"}, {"skip", 1}}});
  });
  ASSERT_TRUE(source_.open_product(adb(), "deeplink", "1001", out_));
  // The page may have changed since the wait's look (a pause passed): the snapshot needs a dump of
  // its own, and that one fails.
  adb().pause(0.0);
  // A failed dump gives an empty result and an error line, not an exception, and the flow stops
  // before the screenshot.
  EXPECT_FALSE(source_.collect(adb(), out_));
  EXPECT_TRUE(narrated("[ERROR] 详情页 dump 失败"));
  EXPECT_FALSE(has("detail_snapshot.png"));
}

// A plain TEST, so no simulated phone is set up: the label comes from the serial the controller
// was given.
TEST(DewuLabel, SerialOrUnknown) {
  EXPECT_EQ(dewu::device_label(ADBController(kIme, std::string("R58M"))), "R58M");
  EXPECT_EQ(dewu::device_label(ADBController(kIme)), "unknown");
  EXPECT_EQ(dewu::device_label(ADBController(kIme, std::string())), "unknown");
}

}  // namespace
}  // namespace qox::scraper
