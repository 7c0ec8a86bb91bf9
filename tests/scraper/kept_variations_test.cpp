// Kept variations: each shape of the target app's pages that once made the readers or the flow
// post a wrong value or fail a fine page, named after what it shows, plus the normal pages they
// vary. Reader level: a dump in tests/fixtures/variations/ with its truth in the JSON beside it
// (tests/fixtures/variations/README.md). Flow level: the scenario's parameters in the table below,
// played by the in-process phone through run_scrape. Both are held to the truth exactly as the
// generated variations are (page_variations_test.cpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "agent/scraper/extractors/dewu.hpp"
#include "agent/scraper/replay.hpp"
#include "agent/scraper/screen_geometry.hpp"
#include "agent/support/files.hpp"
#include "agent/support/narrate.hpp"
#include "scraper/variations/checks.hpp"
#include "test_support.hpp"

namespace qox::variations {
namespace {

namespace fs = std::filesystem;

// Findings that fail become non-fatal failures, so one run reports all of them. The others are
// only printed and leave the test green. An empty list passes.
void expect_no_fault(const std::vector<Finding>& findings, const std::string& what) {
  for (const Finding& finding : findings) {
    if (finding.fails())
      ADD_FAILURE() << finding.text() << "\n  in: " << what;
    else
      std::printf("[kept] %s\n", finding.text().c_str());
  }
}

// ---- Reader level: the kept dumps -----------------------------------------------------------------

std::vector<std::string> kept_pages() {
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(qox::testing::fixture("variations"))) {
    // The JSON file is what makes a case. A dump without one beside it adds no test, and the
    // README is skipped.
    if (entry.path().extension() == ".json") names.push_back(entry.path().stem().string());
  }
  // Directory iteration has no fixed order. Sorting keeps the order of the tests the same on every
  // machine.
  std::sort(names.begin(), names.end());
  return names;
}

class KeptDetailPage : public ::testing::TestWithParam<std::string> {};

// The dump is read with the screen size kept in its own JSON rather than a fixed one, so pages
// from phones of different sizes can sit side by side. The case name and its `what` go into every
// failure message.
TEST_P(KeptDetailPage, ReadsAsItsTruth) {
  const fs::path dir = qox::testing::fixture("variations");
  const Json kept = Json::parse(support::read_file(dir / (GetParam() + ".json")));
  const scraper::ScreenGeometry geometry{kept.at("screen").at("width").get<int>(),
                                         kept.at("screen").at("height").get<int>()};
  const scraper::ProductSnapshot read =
      scraper::read_product_detail(dir / (GetParam() + ".xml"), geometry).snapshot;
  expect_no_fault(compare_detail(detail_truth_from_json(kept.at("truth")), read),
                  GetParam() + ": " + kept.at("what").get<std::string>());
}

// The file stem becomes the test name, and GoogleTest accepts only letters, digits and underscores
// there, so the fixture files must be named accordingly.
INSTANTIATE_TEST_SUITE_P(Fixtures, KeptDetailPage, ::testing::ValuesIn(kept_pages()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

// ---- Flow level: the kept scenarios -------------------------------------------------------------

// The product of the normal pages, and others a search shows beside it.
ProductFacts facts(const std::string& title, const std::string& spu, const std::string& article,
                   std::int64_t price) {
  // Prices are in hundredths of a yuan: 30900 is ¥309. The market price is put ¥120 above the
  // asking price (30900 gives 42900), so a reader that mixes the two up gives a visibly different
  // number.
  ProductFacts f;
  f.title = title;
  f.spu = spu;
  f.article = article;
  f.price = price;
  f.market = price + 12000;
  return f;
}
// This is also the query of most searches below. Several near misses are made by appending to it
// (礼盒, 旅行装, 限量版), so a match that only checks whether a title begins with the query would accept
// the wrong product.
const std::string kTitle = "Dior迪奥 真我香水 女士浓香水 EDP 清新花香";

// Tiles of one group.
GroupSpec group(const std::string& label, const std::vector<std::string>& texts, bool capacity = true) {
  // A group with `capacity` false is left at the option it opens with, as normal_panel() does for
  // 类型. The order of `texts` matters, because a tile's position is the index used in the panel's
  // price keys.
  GroupSpec g;
  g.label = label;
  g.capacity = capacity;
  for (const std::string& text : texts) {
    TileSpec tile;
    tile.text = text;
    g.tiles.push_back(tile);
  }
  return g;
}

// The normal panel: 容量 30ml / 50ml / 100ml with their unit prices, 类型 正装 / 礼盒装 left as it opens.
PanelSpec normal_panel() {
  // Each price key holds one tile index per group, in the order of `groups`. {1, 0} is 50ml with
  // 正装 at 45900, and {1, 1} is 50ml with 礼盒装 at 65900. Scenarios that reorder or add groups must
  // write their keys to match.
  PanelSpec panel;
  panel.groups = {group("容量", {"30ml", "50ml", "100ml"}), group("类型", {"正装", "礼盒装"}, false)};
  // The unit prices follow from the prices below: 309 / 30 is 10.3, 459 / 50 is 9.18 and shows as
  // 9.2, 699 / 100 is 6.99 and shows as 7. Change the two arrays together.
  const char* units[] = {"¥10.3/ml", "¥9.2/ml", "¥7/ml"};
  const std::int64_t prices[] = {30900, 45900, 69900};
  for (int i = 0; i < 3; ++i) {
    panel.groups[0].tiles[static_cast<std::size_t>(i)].unit_price = units[i];
    panel.prices[{i, 0}] = prices[i];
    panel.prices[{i, 1}] = prices[i] + 20000;
  }
  return panel;
}

// `style` reaches the detail page only. A panel has its own header style and tile texts, so a
// scenario that wants another yen sign throughout must set those as well.
ProductSpec product(const ProductFacts& f, std::optional<PanelSpec> panel = std::nullopt,
                    const AmountStyle& style = {}) {
  ProductSpec p;
  p.detail = plain_detail(f, style);
  p.panel = std::move(panel);
  return p;
}

// Every scenario starts from a fresh copy of this phone and changes only what it is about. The two
// feed items are unrelated to the perfumes searched for.
PhoneScenario phone() {
  PhoneScenario phone;
  phone.home.feed = {{"Nike Dunk Low Retro 白黑熊猫 复古低帮板鞋", "¥699"},
                     {"Apple AirPods Pro 第二代 主动降噪", "¥1,399"}};
  return phone;
}

FlowVariation deep_link(ProductSpec p, PhoneScenario scenario = phone()) {
  FlowVariation v;
  v.entry_type = "deeplink";
  // The spu and the presence of a panel are read here, before `p` is moved into the phone's
  // products below. Options are collected exactly when the product has a panel.
  v.entry_value = p.detail.spu;
  v.collect_skus = p.panel.has_value();
  v.phone = std::move(scenario);
  // This replaces any products the scenario came with, so the one product always has index 0,
  // which is the target.
  v.phone.products = {std::move(p)};
  v.target = 0;
  return v;
}

// The products of a search for the normal product: itself, its gift set, its travel sample, its
// other edition and another brand's.
std::vector<ProductSpec> search_products(const AmountStyle& style = {}) {
  // Scenarios refer to these products by position: {1, 0, 3} means the gift set, the product, then
  // the EDT edition. Reordering them would silently change every search below, so extra products
  // are appended and start at index 5.
  return {
      product(facts(kTitle, "3001", "C099600459", 30900), std::nullopt, style),
      product(facts(kTitle + " 礼盒", "3002", "C099600460", 59900), std::nullopt, style),
      product(facts(kTitle + " 旅行装 10ml", "3003", "C099600461", 12900), std::nullopt, style),
      product(facts("Dior迪奥 真我香水 女士淡香水 EDT", "3004", "C099600462", 27900), std::nullopt, style),
      product(facts("CHANEL香奈儿 可可小姐 香水 EDP", "3005", "F00524002", 115000), std::nullopt, style)};
}

// The price comes from the first row of the detail page, so the product needs at least one row; a
// row without a price shows as zero. Title and price match the page by construction, and a
// scenario that wants them to differ edits the card afterwards.
CardSpec card(const std::vector<ProductSpec>& products, int i) {
  CardSpec c;
  c.product = i;
  c.title = products[static_cast<std::size_t>(i)].detail.title;
  c.price = amount_text(products[static_cast<std::size_t>(i)].detail.rows.front().price.value_or(0), {});
  return c;
}

// A search for `query` whose list shows the cards `accurate` (the row of exact matches) and
// `waterfall`, by product index; `target` is the product sought (-1: not listed).
FlowVariation searching(const std::string& query, const std::vector<int>& accurate,
                        const std::vector<int>& waterfall, int target, PhoneScenario scenario = phone(),
                        std::vector<ProductSpec> products = search_products()) {
  // The cards are built from `products` before it is moved into the phone, so that move has to
  // stay after both loops. Both arguments are taken by value: a scenario must finish changing its
  // phone and products before the call, or change the returned variation instead.
  FlowVariation v;
  v.entry_type = "search";
  v.entry_value = query;
  v.collect_skus = false;
  v.phone = std::move(scenario);
  ResultsSpec results;
  results.query = query;
  for (int i : accurate) results.accurate.push_back(card(products, i));
  for (int i : waterfall) results.waterfall.push_back(card(products, i));
  v.phone.results = results;
  v.phone.products = std::move(products);
  v.target = target;
  return v;
}

// A forced update has no refusal button and cannot be cancelled, which leaves 立即更新 as its only
// answer. The ordinary one can be refused with 暂不更新 or cancelled.
DialogSpec update_dialog(bool forced) {
  DialogSpec d;
  d.kind = forced ? "forced_update" : "update";
  d.title = "发现新版本";
  d.body = {"V5.32.0 版本更新内容：", "1. 修复已知问题", "2. 优化购买体验"};
  if (!forced) d.negative = "暂不更新";
  d.positive = "立即更新";
  d.cancelable = !forced;
  return d;
}

// There is no refusal button here: the only labelled button claims the coupon, and the way out is
// the image with the id closeIcon.
DialogSpec coupon_dialog() {
  DialogSpec d;
  d.kind = "coupon";
  d.title = "恭喜获得优惠券";
  d.amount = "¥100";
  d.body = {"满1000可用 · 限时3天"};
  d.positive = "立即领取";
  d.close_id = "closeIcon";
  d.bounds = {55, 992, 1025, 2133};  // its amount in the band, just above the page's price
  return d;
}

// `build` is a function so that each scenario is made when its test runs, not while the tests are
// being listed. `name` serves as both the test's name and the variation's id.
struct KeptFlow {
  std::string name;
  std::function<FlowVariation()> build;
};

std::vector<KeptFlow> kept_flows() {
  // The lambdas that use `normal` capture it by copy because they run long after this function has
  // returned; a reference would dangle.
  const ProductFacts normal = facts(kTitle, "1001", "C099600459", 30900);
  return {
      // The normal pages, by deep link and by search.
      {"normal_pages_by_deep_link", [=] { return deep_link(product(normal, normal_panel())); }},
      {"normal_pages_by_search",
       [] {
         // The exact-match row shows the product and the EDT edition, the waterfall the CHANEL
         // perfume and the gift set. The last 0 says that the product itself is the right one to
         // open.
         return searching(kTitle, {0, 3}, {4, 1}, 0);
       }},
      // Panels.
      {"panel_two_option_groups",
       [=] {
         // Both groups count here, so all four combinations are priced: {1, 0} is 礼盒装 with 50ml at
         // 65900.
         PanelSpec panel;
         panel.groups = {group("规格", {"单瓶装", "礼盒装"}), group("容量", {"50ml", "100ml"})};
         panel.prices = {{{0, 0}, 45900}, {{0, 1}, 69900}, {{1, 0}, 65900}, {{1, 1}, 89900}};
         return deep_link(product(normal, panel));
       }},
      {"panel_tiles_told_apart_by_a_second_line",
       [=] {
         // Tiles 1 and 2 both read "100ml" but cost 69900 and 89900. A reader that keys options by
         // the first line alone would merge them and lose one price.
         PanelSpec panel;
         panel.groups = {group("容量", {"30ml", "100ml", "100ml"})};
         panel.groups[0].tiles[2].second = "礼盒装";
         panel.prices = {{{0}, 30900}, {{1}, 69900}, {{2}, 89900}};
         return deep_link(product(normal, panel));
       }},
      {"panel_corner_badges_are_not_sold_out",
       [=] {
         // The badge 即将售罄 contains 售罄, yet no combination is put in `sold_out`. Searching for the
         // word alone would wrongly take 50ml off sale.
         PanelSpec panel = normal_panel();
         panel.groups[0].tiles[1].badge = "即将售罄";
         panel.groups[0].tiles[1].badge_below = true;
         panel.groups[0].tiles[2].badge = "热卖";
         return deep_link(product(normal, panel));
       }},
      {"panel_buy_button_turns_into_arrival_notice",
       [=] {
         PanelSpec panel = normal_panel();
         // Only 100ml with 正装 is sold out; {2, 1}, the gift box, is not listed. The header keeps
         // showing a price, so that price alone must not be taken to mean the option is in stock.
         panel.sold_out = {{2, 0}};
         panel.sold_out_header = SoldOutHeader::price;
         panel.buy_turns_notify = true;
         return deep_link(product(normal, panel));
       }},
      {"panel_tiles_checked_without_selection_line",
       [=] {
         PanelSpec panel = normal_panel();
         panel.mark = SelectionMark::checked_container;
         panel.selection_line = false;
         return deep_link(product(normal, panel));
       }},
      {"panel_presale_header",
       [=] {
         // The deposit is a second amount on the panel: 10000 is ¥100, while the cheapest option
         // costs ¥309. A quote of ¥100 therefore means the deposit was taken for the price.
         PanelSpec panel = normal_panel();
         panel.presale = true;
         panel.presale_form = PresaleForm::above;
         panel.deposit = 10000;
         return deep_link(product(normal, panel));
       }},
      {"panel_price_one_look_late",
       [=] {
         // For a while after a tap the header still shows the previous option's price. A look
         // taken too soon after going from 30ml to 50ml would read 30900 instead of 45900.
         PanelSpec panel = normal_panel();
         panel.late_seconds = 1.5;
         panel.late_look = LateLook::old_price;
         return deep_link(product(normal, panel));
       }},
      // Searches.
      {"search_exact_card_after_its_gift_set",
       [] {
         // The gift set comes first and its title begins with the whole query, so neither taking
         // the first card nor matching the start of the title finds the product.
         return searching(kTitle, {1, 0, 3}, {4, 2}, 0);
       }},
      {"search_travel_sample_before_the_product",
       [] {
         return searching(kTitle, {}, {2, 0, 4, 3}, 0);
       }},
      {"search_list_still_loading",
       [] {
         // Placeholder cards for 4.5 s, then the list, then a promoted card arriving on top a
         // moment later pushes every card down.
         PhoneScenario p = phone();
         p.results_loading = 4.5;
         p.loading_look = ResultsLook::loading_skeleton;
         p.late_card_after = 1.0;
         FlowVariation v = searching(kTitle, {}, {0, 1, 4, 3}, 0, p);
         ProductSpec ad = product(facts("Maison Margiela 慵懒周末 淡香水 EDT", "3009", "M00123456", 82000));
         CardSpec late;
         // The index is taken before the ad is appended: with five products it is 5, the place the
         // ad gets below. Appending first would make the card point past the end.
         late.product = static_cast<int>(v.phone.products.size());
         late.title = ad.detail.title;
         late.price = "¥820";
         late.ad_mark = "广告";
         v.phone.products.push_back(ad);
         v.phone.results->late_card = late;
         return v;
       }},
      {"search_query_in_other_words",
       [] {
         // The query has the same words as the title, but EDP comes earlier and the brand is in
         // capitals. Comparing the two as plain strings would fail.
         return searching("DIOR迪奥 EDP 真我香水 女士浓香水 清新花香", {}, {1, 0, 3, 4}, 0);
       }},
      {"search_article_number_below_first_screen",
       [] {
         std::vector<ProductSpec> products = search_products();
         // card() puts no article number on the cards, so the match has to be confirmed on the
         // detail page, where the number shows only after scrolling. The change is made before
         // searching() takes its copy of the products.
         products[0].detail.article_form = ArticleForm::below_first_screen;
         return searching("C099600459", {0}, {4, 3}, 0, phone(), products);
       }},
      {"search_product_not_listed",
       [] {
         // Product 0 still exists on the phone, but no card leads to it. With target -1, opening
         // the gift set or any other listed product is wrong.
         return searching(kTitle, {1}, {2, 3, 4}, -1);
       }},
      // Dialogs and walls on the way.
      {"update_dialog_over_home_on_every_cold_start",
       [] {
         PhoneScenario p = phone();
         p.cold_start_dialogs = {update_dialog(false)};
         return searching(kTitle, {0}, {1, 4}, 0, p);
       }},
      {"update_dialog_after_the_home_page_showed",
       [] {
         PhoneScenario p = phone();
         p.cold_start_dialogs = {update_dialog(false)};
         // The home page is visible for 2.5 s before the dialog covers it, so checking for dialogs
         // once, on arrival, is not enough.
         p.dialog_delay = 2.5;
         return searching(kTitle, {0}, {1, 4}, 0, p);
       }},
      {"coupon_dialog_over_detail_page",
       [=] {
         PhoneScenario p = phone();
         p.dialog_over_detail = true;
         // The dialog belongs to the product's page, and the phone's switch above puts it on show.
         // Its ¥100 must not be read as the page's price of ¥309.
         ProductSpec prod = product(normal, normal_panel());
         prod.detail.dialog = coupon_dialog();
         return deep_link(prod, p);
       }},
      {"review_mentions_a_risk_phrase",
       [=] {
         ProductSpec prod = product(normal);
         // The review goes in front of the others. Its words sound like a block by the app, but
         // they are a buyer's text on a page that loaded normally.
         prod.detail.reviews.insert(prod.detail.reviews.begin(),
                                    "下单时提示网络异常，请稍后再试，过了一会儿就好了");
         return deep_link(prod);
       }},
      {"review_mentions_a_risk_phrase_on_a_full_width_page",
       [=] {
         AmountStyle full;
         full.full_width = true;
         ProductSpec prod = product(normal, std::nullopt, full);
         prod.detail.reviews.insert(prod.detail.reviews.begin(),
                                    "下单时提示网络异常，请稍后再试，过了一会儿就好了");
         return deep_link(prod);
       }},
      {"full_width_yen_throughout",
       [=] {
         AmountStyle full;
         full.full_width = true;
         PanelSpec panel = normal_panel();
         panel.header_style = full;
         // The prefix is replaced by its byte length because the two signs differ in UTF-8: "¥"
         // takes two bytes and "￥" three. This relies on normal_panel() starting each unit price
         // with "¥".
         for (TileSpec& tile : panel.groups[0].tiles)
           tile.unit_price.replace(0, std::string("¥").size(), "￥");
         return deep_link(product(normal, panel, full));
       }},
      {"forced_update_dialog_named_in_the_failure",
       [] {
         PhoneScenario p = phone();
         // The forced update cannot be refused, so the run is expected to end in a failure that
         // names the dialog, even though the product is listed.
         p.app_wide_dialog = update_dialog(true);
         return searching(kTitle, {0}, {1, 4}, 0, p);
       }},
      {"rate_limit_dialog_after_search_is_risk_control",
       [] {
         PhoneScenario p = phone();
         p.wall = Wall::rate_limit_after_search;
         return searching(kTitle, {0}, {1, 4}, 0, p);
       }},
      {"slider_check_after_search_is_risk_control",
       [] {
         PhoneScenario p = phone();
         p.wall = Wall::slider_after_search;
         return searching(kTitle, {0}, {1, 4}, 0, p);
       }},
      {"login_page_instead_of_detail",
       [=] {
         PhoneScenario p = phone();
         p.wall = Wall::login_for_detail;
         return deep_link(product(normal), p);
       }},
      // Further shapes the flow got wrong when they were first drawn (docs/page-variations.md).
      // Panels.
      {"panel_sold_out_mark_in_the_tile_name",
       [=] {
         // Nothing but "(缺货)" in the name's own text says 50ml is sold out; its quote is "50ml".
         PanelSpec panel = normal_panel();
         panel.groups[0].tiles[1].inline_sold = "(缺货)";
         panel.sold_out = {{1, 0}};
         panel.sold_out_header = SoldOutHeader::price;
         panel.buy_turns_notify = false;
         return deep_link(product(normal, panel));
       }},
      {"panel_group_labels_with_a_colon",
       [=] {
         // The groups and prices equal those of panel_two_option_groups, so if only this case
         // fails, the form of the labels is to blame.
         PanelSpec panel;
         panel.groups = {group("规格", {"单瓶装", "礼盒装"}), group("容量", {"50ml", "100ml"})};
         for (GroupSpec& g : panel.groups) g.label_form = LabelForm::colon;
         panel.prices = {{{0, 0}, 45900}, {{0, 1}, 69900}, {{1, 0}, 65900}, {{1, 1}, 89900}};
         return deep_link(product(normal, panel));
       }},
      {"panel_group_labels_naming_the_choice",
       [=] {
         PanelSpec panel = normal_panel();
         // A label that names the chosen option changes as options are tapped, so a group cannot
         // be recognised from one look to the next by its full label text.
         for (GroupSpec& g : panel.groups) g.label_form = LabelForm::with_selection;
         return deep_link(product(normal, panel));
       }},
      {"panel_labels_beside_their_tiles",
       [=] {
         PanelSpec panel;
         panel.groups = {group("规格", {"单瓶装", "礼盒装"}), group("容量", {"50ml", "100ml"})};
         panel.labels_beside = true;
         panel.prices = {{{0, 0}, 45900}, {{0, 1}, 69900}, {{1, 0}, 65900}, {{1, 1}, 89900}};
         return deep_link(product(normal, panel));
       }},
      {"panel_tiles_off_screen_in_a_sideways_scroller",
       [=] {
         // Six capacities in one row that scrolls sideways: 125ml and 150ml lie past the screen.
         PanelSpec panel = plain_panel({"30ml", "50ml", "75ml", "100ml", "125ml", "150ml"},
                                       {30900, 45900, 59900, 69900, 79900, 89900});
         panel.groups[0].scroller = true;
         return deep_link(product(normal, panel));
       }},
      {"panel_capacity_group_below_the_fold",
       [=] {
         // A lipstick: 24 shades fill the sheet, its 规格 group shows only once the groups scroll.
         PanelSpec panel;
         GroupSpec shades = group("颜色", {}, false);
         const char* names[] = {"经典正红", "胭脂红", "玫瑰木", "裸色", "豆沙", "砖红", "番茄红", "枫叶红"};
         for (int i = 0; i < 24; ++i) {
           TileSpec tile;
           // The number keeps the tiles distinct, since the eight names repeat: tile 0 is "100
           // 经典正红" and tile 8 is "396 经典正红".
           tile.text = std::to_string(100 + 37 * i) + " " + names[i % 8];
           shades.tiles.push_back(tile);
         }
         panel.groups = {shades, group("规格", {"3.5g", "1.5g"})};
         // The shade does not affect the price: all 24 cost 35000 in 3.5g and 17500 in 1.5g. The
         // detail page below shows the lower of the two.
         for (int i = 0; i < 24; ++i) {
           panel.prices[{i, 0}] = 35000;
           panel.prices[{i, 1}] = 17500;
         }
         panel.scrolls = true;
         ProductFacts lipstick = facts("Dior迪奥 烈艳蓝金唇膏 经典哑光 口红 女", "1001", "C099600470", 17500);
         return deep_link(product(lipstick, panel));
       }},
      {"panel_capacities_written_mL",
       [=] {
         PanelSpec panel;
         panel.groups = {group("规格", {"单瓶装", "礼盒装"}), group("容量", {"50mL", "100mL"})};
         panel.prices = {{{0, 0}, 45900}, {{0, 1}, 69900}, {{1, 0}, 65900}, {{1, 1}, 89900}};
         return deep_link(product(normal, panel));
       }},
      {"panel_selection_line_in_quotes",
       [=] {
         PanelSpec panel = normal_panel();
         panel.line_form = LineForm::quoted;
         return deep_link(product(normal, panel));
       }},
      {"panel_price_in_the_tile_name",
       [=] {
         // "30ml" and "¥309" as two lines of the name's own text; the quote is "30ml".
         PanelSpec panel = normal_panel();
         // normal_panel() has already given these tiles unit prices, so each carries two amounts,
         // such as "¥309" and "¥10.3/ml", beside its name.
         const char* prices[] = {"¥309", "¥459", "¥699"};
         for (int i = 0; i < 3; ++i)
           panel.groups[0].tiles[static_cast<std::size_t>(i)].price_in_name = prices[i];
         return deep_link(product(normal, panel));
       }},
      {"panel_header_fraction_in_its_own_node",
       [=] {
         // "¥" "308" ".9": each option's price has its fraction.
         PanelSpec panel = normal_panel();
         panel.header_fraction = true;
         // 30900 becomes 30890, which is ¥308.9. A reader that misses the fraction's node would
         // post 30800. The detail page keeps its ¥309.
         for (auto& [combo, price] : panel.prices) price -= 10;
         return deep_link(product(normal, panel));
       }},
      {"panel_selection_shown_by_a_check_icon_only",
       [=] {
         PanelSpec panel = normal_panel();
         panel.mark = SelectionMark::check_icon;
         panel.selection_line = false;
         return deep_link(product(normal, panel));
       }},
      // Searches.
      {"search_card_tag_the_page_lacks",
       [] {
         FlowVariation v = searching(kTitle, {}, {1, 0, 3, 4}, 0);
         // Only the card is changed, after searching() has built it from the page. Card and page
         // titles now differ by the tag, and the flow must still accept them as the same product.
         for (CardSpec& c : v.phone.results->waterfall)
           if (c.product == 0) c.title = "【情人节礼物】" + c.title;
         return v;
       }},
      {"search_title_with_a_service_word_tag",
       [] {
         std::vector<ProductSpec> products = search_products();
         // Here the tag is part of the product's own title, so card and page both carry it and
         // only the query lacks it.
         products[0] = product(facts("【官方正品】" + kTitle, "3001", "C099600459", 30900));
         return searching(kTitle, {}, {0, 3, 4}, 0, phone(), products);
       }},
      {"search_lookalike_edition_when_the_product_is_not_listed",
       [] {
         std::vector<ProductSpec> products = search_products();
         // The appended product gets index 5. Its title is the whole query plus 限量版, yet the
         // target is -1: a close title must not be accepted when the product is missing.
         products.push_back(product(facts(kTitle + " 限量版", "3006", "C099600463", 45900)));
         return searching(kTitle, {}, {5, 3, 4}, -1, phone(), products);
       }},
      {"search_nothing_found_with_recommendations",
       [] {
         std::vector<ProductSpec> products = search_products();
         products.push_back(product(facts(kTitle + " 2024新款", "3006", "C099600463", 45900)));
         FlowVariation v = searching(kTitle, {}, {}, -1, phone(), products);
         // searching() fills only the exact-match row and the waterfall, so the recommendations
         // are added here. One of them is the query plus 2024新款 and must not pass for a search
         // result.
         for (int i : {5, 3, 4}) v.phone.results->recommended.push_back(card(v.phone.products, i));
         return v;
       }},
      // On the way.
      {"permission_request_over_the_home_page",
       [] {
         PhoneScenario p = phone();
         DialogSpec d;
         d.kind = "permission";
         d.title = "允许“得物”发送通知吗？";
         // The refusal 不允许 contains the consent 允许, so a button has to be matched by its whole
         // text; a search for part of it could press the wrong one. The request also comes from a
         // system package, not from the app.
         d.negative = "不允许";
         d.positive = "允许";
         d.package = "com.android.permissioncontroller";
         d.bounds = {60, 1460, 1020, 2140};
         p.system_dialog = d;
         return searching(kTitle, {0}, {1, 4}, 0, p);
       }},
      {"privacy_agreement_named_in_the_failure",
       [] {
         PhoneScenario p = phone();
         DialogSpec d;
         d.kind = "privacy";
         d.title = "个人信息保护指引";
         d.body = {"欢迎使用得物！我们依据最新的法律法规及监管政策要求，更新了《用户协议》和《隐私政策》，",
                   "请你在使用前仔细阅读并充分理解。点击“同意”即表示你已阅读并同意上述协议。"};
         d.negative = "不同意";
         d.positive = "同意";
         // The agreement cannot be cancelled. Although it has a refusal button, the expected end
         // is a failure that names it, not a post.
         d.cancelable = false;
         d.bounds = {90, 620, 990, 1780};
         p.app_wide_dialog = d;
         return searching(kTitle, {0}, {1, 4}, 0, p);
       }},
      {"dialog_declined_by_an_unusual_word",
       [] {
         PhoneScenario p = phone();
         DialogSpec d = update_dialog(false);
         // Only this word differs from the ordinary update dialog, so the case fails if refusals
         // are known solely as 暂不更新.
         d.negative = "不更新";
         p.cold_start_dialogs = {d};
         return searching(kTitle, {0}, {1, 4}, 0, p);
       }},
      {"dialog_closed_by_an_unnamed_image",
       [] {
         PhoneScenario p = phone();
         DialogSpec d = coupon_dialog();
         // With the id gone and no refusal button, nothing but an unnamed image closes the dialog.
         // The only labelled button would claim the coupon.
         d.close_id.clear();
         d.anonymous_close = true;
         d.bounds = {55, 639, 1025, 1780};
         p.cold_start_dialogs = {d};
         return searching(kTitle, {0}, {1, 4}, 0, p);
       }},
      {"delisted_product_still_showing_its_price",
       [=] {
         ProductSpec prod = product(normal);
         // The price of ¥309 stays on the page, so the disabled button and its text are what show
         // that the product is no longer sold.
         prod.detail.buy_text = "商品已下架";
         prod.detail.buy_disabled = true;
         return deep_link(prod);
       }},
      {"page_that_never_loads_named_in_the_failure",
       [=] {
         // "请稍后再试" on a page that failed to load is no rate limit.
         ProductSpec prod = product(normal);
         // The failures are meant to outlast any retries, so tapping 重试 never brings up the
         // product.
         prod.load_errors = 99;
         prod.error_texts = {"网络开小差了，请稍后再试", "重试"};
         return deep_link(prod);
       }},
      {"notification_shade_over_the_results",
       [] {
         PhoneScenario p = phone();
         p.shade = true;
         p.shade_on = "search";
         return searching(kTitle, {}, {0, 1, 4}, 0, p);
       }},
  };
}

// GoogleTest finds this function through the type's namespace. Without it, a failing case would
// print the raw bytes of the struct instead of its name.
void PrintTo(const KeptFlow& kept, std::ostream* out) { *out << kept.name; }

class KeptFlowCase : public ::testing::TestWithParam<KeptFlow> {};

TEST_P(KeptFlowCase, PostsItsTruth) {
  FlowVariation variation = GetParam().build();
  variation.id = GetParam().name;
  // The run's files live here. The replay and keep_flow() both read them, so the folder must
  // outlast both.
  qox::testing::TempDir dir;
  const FlowOutcome outcome = run_flow(variation, dir.path());
  std::string what =
      variation.describe() + "\n  outcome: " +
      (outcome.snapshot ? scraper::snapshot_json(*outcome.snapshot).dump() : "failed: " + outcome.error);
  // A failed run can be the right outcome, so the comparison gets the whole outcome and not just a
  // snapshot. It does not stop the test, so the replay is still checked after a mismatch.
  expect_no_fault(compare_flow(variation.truth(), outcome), what);
  // The kept run replays to the same outcome without the phone: every look the flow took, the
  // scrolled ones too, was kept under the name the flow asks for again.
  const support::NarrationSink before = support::set_narration_sink([](std::string_view) {});
  const scraper::ReplayOutcome replayed = scraper::replay_folder(dir.path(), nullptr);
  // The narration was silenced so the replay does not repeat the run's lines. The sink is shared
  // by the whole process, so the earlier one is put back before the checks and later tests.
  support::set_narration_sink(before);
  if (outcome.snapshot) {
    EXPECT_EQ(replayed.snapshot, scraper::snapshot_json(*outcome.snapshot)) << replayed.error.value_or("");
  } else {
    // A run that failed must fail again in the replay with exactly the same error text.
    EXPECT_EQ(replayed.error, outcome.error);
  }
  // This comes last because HasFailure() must see the results of both comparisons. Passing runs
  // are not kept, and an empty variable counts as unset.
  if (const char* keep = std::getenv("QOX_VARIATION_KEEP"); keep != nullptr && *keep != '\0' && HasFailure())
    keep_flow(keep, variation, outcome, dir.path());
}

// Scenario names become test names, so they must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Scenarios, KeptFlowCase, ::testing::ValuesIn(kept_flows()),
                         [](const ::testing::TestParamInfo<KeptFlow>& info) { return info.param.name; });

}  // namespace
}  // namespace qox::variations
