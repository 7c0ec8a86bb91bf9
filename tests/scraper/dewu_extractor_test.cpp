// The target app's page readers: search results and best match, the detail page, the
// specification panel. Geometry limits are tested at the pixel where they switch.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "agent/scraper/app_tables.hpp"
#include "agent/scraper/extractors/dewu.hpp"
#include "agent/scraper/extractors/node_filters.hpp"
#include "agent/scraper/parsing.hpp"
#include "agent/support/files.hpp"
#include "scraper/dewu_dump_writer.hpp"
#include "test_support.hpp"

namespace qox::scraper {
namespace {

using qox::testing::box;
using qox::testing::DumpNode;
using qox::testing::fixture;
using qox::testing::TempDir;
using qox::testing::write_dump;

// Resolves a name under the dewu folder of the fixtures. Dumps from the phone_sim folder are not
// reached through this helper, so the tests that need them call fixture with the longer path.
std::filesystem::path dewu_fixture(const std::string& name) { return fixture("dewu/" + name); }

// The tables of an app version that gives the detail page's and the panel's values ids of their own,
// as an override file can name them (the built-in tables name none: the app gives none today).
class ValueIdsNamed {
 public:
  // The tables are built first and handed to the scope, which this object then holds. The tests
  // create the object through a std::optional declared in the loop body, so the named ids end with
  // the case that asked for them and the next case starts with the built-in tables again.
  ValueIdsNamed() : scope_(tables()) {}

 private:
  // Static, because it runs in the constructor's initializer list before scope_ exists. It works
  // on a copy of the built-in tables, so these stay as they are and the entries not assigned here
  // keep their built-in values.
  static std::shared_ptr<const AppTables> tables() {
    auto t = std::make_shared<AppTables>(*builtin_app_tables());
    // The same prefix that nodes_xml puts before a short id: a DumpNode with the id "tvPrice" is
    // written as "com.shizhuang.duapp:id/tvPrice" and so equals the entry below. If the two
    // prefixes drifted apart, the cases read with named ids would fall back to reading by
    // position.
    const std::string prefix = "com.shizhuang.duapp:id/";
    t->DEWU_DETAIL_TITLE_IDS = {prefix + "tvTitle"};
    t->DEWU_DETAIL_PRICE_IDS = {prefix + "tvPrice"};
    t->DEWU_DETAIL_MARKET_PRICE_IDS = {prefix + "tvOriginalPrice"};
    t->DEWU_DETAIL_SOLD_COUNT_IDS = {prefix + "tvSoldNum"};
    t->DEWU_PANEL_PRICE_IDS = {prefix + "tvPanelPrice"};
    return t;
  }
  // Kept as a member so that the replaced tables last as long as this object; a temporary in the
  // constructor would be gone before the reader runs.
  AppTablesScope scope_;
};

// ---- Patterns ----------------------------------------------------------------------------------

TEST(DewuPatterns, PriceUnitAndSpecTexts) {
  // The three answers are independent of one another: "¥3.2/ml" is both an amount and a unit
  // price, while "¥3/kg" is an amount whose unit is not one of those recognised, so it counts as a
  // plain price.
  struct Case {
    const char* value;
    bool price_like;
    bool unit_price;
    bool spec_like;
  };
  // The rows come in near pairs that differ in one property, so a failure points at the rule that
  // moved: "¥3.2 / ML" against "¥3/Ml" for letter case, "309" against "¥309" for the sign, "50ml"
  // against "¥3.2/ml" for a number with a unit that is not a specification.
  const Case cases[] = {
      {"¥309", true, false, false},
      {"￥309", true, false, false},
      {"¥ 3", true, false, false},
      {"¥\u30005", true, false, false},  // ideographic space is white space
      {"¥１２", true, false, false},     // full-width digits are digits
      {"¥", false, false, false},
      {"¥ abc", false, false, false},
      {"309", false, false, false},
      {"¥3.2/ml", true, true, false},
      {"¥3.2 / ML", true, true, false},
      {"¥1/克", true, true, false},  // a spec needs the unit right after the number
      {"¥3/片", true, true, false},
      {"¥3/Ml", true, false, false},  // letters are case-sensitive
      {"¥3/kg", true, false, false},
      {"50ml", false, false, true},
      {"1.5 g", false, false, true},
      {"３０ML", false, false, true},
      {"10支", false, false, true},
      {"礼盒装", false, false, true},
      {"小样", false, false, true},
      {"Eau de Parfum", false, false, false},
  };
  // Non-fatal checks with the text in the message: one wrong row does not hide the rows after it,
  // and the three checks of a row are reported separately.
  for (const Case& c : cases) {
    EXPECT_EQ(looks_like_price(c.value), c.price_like) << c.value;
    EXPECT_EQ(is_unit_price(c.value), c.unit_price) << c.value;
    EXPECT_EQ(looks_like_spec(c.value), c.spec_like) << c.value;
  }
}

// ---- Search results ----------------------------------------------------------------------------

DumpNode text_at(const std::string& text, int x1, int y1, int x2, int y2, const std::string& id = "") {
  // What is not set here keeps the DumpNode default, so the node is an unselected TextView that
  // cannot be clicked. Without an id the readers have only the text and the position to go by,
  // which is what the geometry tests rely on.
  DumpNode node;
  node.text = text;
  node.id = id;
  node.bounds = box(x1, y1, x2, y2);
  return node;
}
// The fixed size of 300 by 80 is part of the limits tested below: a title placed at x 380 ends at
// x 680, and one placed at x 740 ends at x 1040. Changing the size moves the edges from which the
// price distances are counted.
DumpNode accurate_title(const std::string& text, int x1, int y1) {
  return text_at(text, x1, y1, x1 + 300, y1 + 80, "tvAccurateProductName");
}
// 180 by 48 pixels, starting at the given point. The pairing tests vary the left and top edges and
// leave the size alone.
DumpNode accurate_price(const std::string& text, int x1, int y1) {
  return text_at(text, x1, y1, x1 + 180, y1 + 48, "tvAccurateProductPrice");
}
// 480 by 100 pixels, so a title at x 20 ends at x 500 and one at x 560 ends at x 1040: on the
// reference width the two columns do not touch. On the narrow screen tested further down, the same
// box reaches over the column split.
DumpNode waterfall_title(const std::string& text, int x1, int y1) {
  return text_at(text, x1, y1, x1 + 480, y1 + 100, "tvProductTitle");
}

// Keeps the order of the reader, so comparing the result with a list checks the number of cards,
// their titles and their order at once.
std::vector<std::string> titles_of(const std::vector<SearchResult>& cards) {
  std::vector<std::string> out;
  for (const SearchResult& c : cards) out.push_back(c.title);
  return out;
}

TEST(DewuSearchResults, FixtureReadsAccurateRowThenWaterfall) {
  const auto cards = extract_search_results(dewu_fixture("search_results.xml"));
  // The fields a card is checked for. The column is optional because cards of the accurate row
  // carry none; bounds are left, top, right, bottom.
  struct Expected {
    std::string title;
    std::int64_t price;
    std::string kind;
    std::optional<std::string> column;
    std::array<int, 4> bounds;
    Point center;
  };
  // In reading order: the accurate row from left to right, then the waterfall from top to bottom
  // with left before right at equal height. Prices are in hundredths of a yuan, so ¥320 is 32000.
  // The centre is the middle of the box: {40, 668, 340, 752} gives (40+340)/2 = 190 and
  // (668+752)/2 = 710.
  const std::vector<Expected> expected = {
      {"Dior迪奥 烈艳蓝金唇膏 999 哑光", 32000, "accurate", std::nullopt, {40, 668, 340, 752}, {190, 710}},
      {"Dior迪奥 烈艳蓝金唇膏 999 缎光", 32000, "accurate", std::nullopt, {400, 668, 700, 752}, {550, 710}},
      {"Dior迪奥 烈艳蓝金唇膏 999 丝绒", 33500, "accurate", std::nullopt, {760, 668, 1060, 752}, {910, 710}},
      {"Dior迪奥 烈艳蓝金唇膏 999 经典正红 哑光 3.5g",
       28900,
       "waterfall",
       "left",
       {36, 1266, 524, 1366},
       {280, 1316}},
      {"Dior迪奥 999 唇膏礼盒 限定版 附赠小样",
       59900,
       "waterfall",
       "right",
       {556, 1266, 1044, 1366},
       {800, 1316}},
      {"Dior迪奥 烈艳蓝金 唇釉 999 漆光 6ml", 33000, "waterfall", "left", {36, 1906, 524, 2006}, {280, 1956}},
      {"Dior迪奥 口红小样 999 1.5g 旅行装",
       12900,
       "waterfall",
       "right",
       {556, 1906, 1044, 2006},
       {800, 1956}},
  };
  // Fatal, because the loop indexes both lists with the same counter and would read past the end
  // of the shorter one.
  ASSERT_EQ(cards.size(), expected.size());
  for (std::size_t i = 0; i < cards.size(); ++i) {
    SCOPED_TRACE(expected[i].title);
    EXPECT_EQ(cards[i].title, expected[i].title);
    EXPECT_EQ(cards[i].price, expected[i].price);
    EXPECT_EQ(cards[i].kind, expected[i].kind);
    EXPECT_EQ(cards[i].column, expected[i].column);
    EXPECT_EQ(cards[i].bounds, expected[i].bounds);
    EXPECT_EQ(cards[i].center, expected[i].center);
  }
  // The seven titles all hold both words, so the hits cannot decide. The accurate cards go before
  // the waterfall, the three of them share the top edge 668, and the one starting at x 40 wins.
  // The blanks around the query and its lower case make no difference.
  const auto best = pick_best_match(cards, "  dior 999 ");
  ASSERT_TRUE(best);
  EXPECT_EQ(best->title, "Dior迪奥 烈艳蓝金唇膏 999 哑光");
}

TEST(DewuSearchResults, AccurateCardsSortedByLeftEdgeAndPricedFromBelow) {
  TempDir dir;
  // The titles are written in the order C, A, B so that the order of the nodes in the dump cannot
  // pass for the order by left edge.
  const auto dump = write_dump(
      dir.path(), "results.xml",
      {accurate_title("卡片C", 740, 668), accurate_title("卡片A", 20, 668), accurate_title("卡片B", 380, 668),
       // A: two prices below, the upper one wins; one above the title is never taken.
       accurate_price("¥111", 20, 600), accurate_price("¥222", 20, 800), accurate_price("¥200", 20, 760),
       // B: the only price starts 41 px left of the title: no price, the card stays.
       accurate_price("¥333", 339, 760),
       // C: starting 40 px right of the title's right edge is still inside.
       accurate_price("¥444", 1080, 760), waterfall_title("瀑布流商品标题一号", 20, 900)});
  const auto cards = extract_search_results(dump);
  // Fatal, since the checks below use fixed indexes. The waterfall card comes last although it was
  // written with the others: the accurate row is read ahead of it.
  ASSERT_EQ(titles_of(cards), (std::vector<std::string>{"卡片A", "卡片B", "卡片C", "瀑布流商品标题一号"}));
  // A's title covers x 20 to 320. "¥333" starts at x 339, 19 px past that edge and at the same
  // height as "¥200", yet the price under the title's own left edge is the one read.
  EXPECT_EQ(cards[0].price, 20000);
  // B's title starts at x 380, so a price may start from x 340 on; the one at 339 is a pixel
  // short. The card is kept with an empty price: a missing price must not cost the caller the
  // card.
  EXPECT_EQ(cards[1].price, std::nullopt);
  EXPECT_EQ(cards[2].price, 44400);
  EXPECT_EQ(cards[0].column, std::nullopt);
}

TEST(DewuSearchResults, WaterfallPrices) {
  TempDir dir;
  // Five waterfall titles go in and three cards come out: one lies above the results list and one
  // repeats another in both text and box. The top edge decides about the list, 319 being outside
  // and 320 inside.
  const auto dump =
      write_dump(dir.path(), "results.xml",
                 {
                     // A unit price before a plain price in the same card: the plain one.
                     waterfall_title("左列第一张卡片标题", 20, 400),
                     text_at("¥3.2/ml", 20, 520, 200, 560),
                     text_at("¥99", 20, 570, 200, 610),
                     // The only price-id node is a unit price: no price, although a plain one is shown.
                     waterfall_title("右列第一张卡片标题", 560, 320),
                     text_at("¥8/ml", 560, 430, 760, 470, "tvPricePattern"),
                     text_at("¥88", 560, 480, 760, 520),
                     // Above the results list: never an anchor.
                     waterfall_title("搜索栏下面的一行字", 560, 319),
                     // A price straddling the column split belongs to no card.
                     waterfall_title("右列第二张卡片标题", 560, 1800),
                     text_at("¥77", 500, 1850, 600, 1890),
                     // Same value and bounds twice: one card.
                     waterfall_title("右列第二张卡片标题", 560, 1800),
                 });
  const auto cards = extract_search_results(dump);
  // Sorted by top edge across both columns: the right card at y 320 comes before the left one at y
  // 400, although the left one was written first.
  ASSERT_EQ(titles_of(cards),
            (std::vector<std::string>{"右列第一张卡片标题", "左列第一张卡片标题", "右列第二张卡片标题"}));
  // Once a node with a price id lies in the card's region, that node settles the price. Falling
  // back to "¥88" would report an amount that the app did not mark as the card's price.
  EXPECT_EQ(cards[0].price, std::nullopt);
  EXPECT_EQ(cards[0].column, "right");
  EXPECT_EQ(cards[1].price, 9900);
  EXPECT_EQ(cards[1].column, "left");
  // "¥77" covers x 500 to 600. It lies within the height of this card but neither wholly left nor
  // wholly right of the split, so the card's price stays empty.
  EXPECT_EQ(cards[2].price, std::nullopt);
}

TEST(DewuSearchResults, WaterfallRegions) {
  TempDir dir;
  // Price-id nodes just outside a region would win over the plain texts inside it, so each
  // expected price shows that the limit was kept.
  const auto dump =
      write_dump(dir.path(), "results.xml",
                 {// The next anchor of the column lies 600 px lower: the first region is [400, 800).
                  waterfall_title("左列第一张卡片标题", 20, 400), text_at("¥5", 20, 799, 200, 840),
                  text_at("¥6", 20, 800, 200, 840, "tvPricePattern"),
                  // Last anchor of the column: [1000, 1400), 400 px being higher than the screen bottom.
                  waterfall_title("左列第二张卡片标题", 20, 1000), text_at("¥7", 20, 1399, 200, 1440),
                  text_at("¥8", 20, 1400, 200, 1440, "tvPricePattern"),
                  // Near the bottom: [2100, 2400).
                  waterfall_title("右列底部的最后一张", 560, 2100), text_at("¥1", 560, 2399, 760, 2440),
                  text_at("¥2", 560, 2400, 760, 2440, "tvOriginPrice")});
  // The three titles have the tops 400, 1000 and 2100, which is the order of the indexes below.
  const auto cards = extract_search_results(dump);
  ASSERT_EQ(cards.size(), 3u);
  // The top edge alone decides whether a price is in the region: "¥5" starts at 799, inside [400,
  // 800), and counts although its box reaches down to 840.
  EXPECT_EQ(cards[0].price, 500);
  EXPECT_EQ(cards[1].price, 700);
  EXPECT_EQ(cards[2].price, 100);
  // The same dump read with a screen height of 2300: the last region shrinks to [2100, 2300), and
  // "¥1" at y 2399 falls out of it. This shows that the region is cut at the height passed in and
  // not at a fixed 2400.
  EXPECT_EQ(extract_search_results(dump, DEFAULT_COLUMN_SPLIT_X, DEFAULT_SCREEN_WIDTH, 2300)[2].price,
            std::nullopt);
}

TEST(DewuSearchResults, ColumnsFollowTheGivenWidth) {
  TempDir dir;
  // The title boxes keep their 480 px here: the left one runs from x 20 to 500, across the split
  // at 360, and still belongs to the left column. The right one starts exactly on the split and
  // belongs to the right. A price box gets no such leeway: it must lie wholly in its column.
  const auto dump =
      write_dump(dir.path(), "results.xml",
                 {waterfall_title("窄屏左列的卡片标题", 20, 500), text_at("¥1", 20, 600, 350, 640),
                  text_at("¥2", 300, 650, 400, 690, "tvPricePattern"),
                  waterfall_title("窄屏右列的卡片标题", 360, 500), text_at("¥3", 360, 600, 720, 640)});
  // The split and the width belong together, 360 being half of 720. Passing one without the other
  // would describe a screen that does not exist.
  const auto cards = extract_search_results(dump, 360, 720);
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_EQ(cards[0].column, "left");
  EXPECT_EQ(cards[0].price, 100);  // "¥2" straddles x 360
  EXPECT_EQ(cards[1].column, "right");
  EXPECT_EQ(cards[1].price, 300);
}

TEST(DewuSearchResults, FallbackReadsLongTextsBelowTheSearchBar) {
  TempDir dir;
  // No node has a title id, so the reader looks at the texts themselves. Eight characters are
  // enough for a title and seven are not. "¥1234567" also has eight, but it is an amount and so
  // becomes the price of the card above it, not a card.
  const auto dump =
      write_dump(dir.path(), "results.xml",
                 {text_at("七个字的短文本", 20, 500, 500, 560),
                  text_at("八个字的商品标题", 20, 600, 500, 660), text_at("¥1234567", 20, 700, 500, 740),
                  text_at("¥59", 20, 760, 200, 800), text_at("顶部搜索栏里的长文本", 20, 200, 500, 260)});
  const auto cards = extract_search_results(dump);
  // One card is left of five texts: the short one, the two amounts and the line at y 200 are no
  // titles. The line at y 200 is long enough, so it is its position that rules it out.
  ASSERT_EQ(titles_of(cards), std::vector<std::string>{"八个字的商品标题"});
  EXPECT_EQ(cards[0].kind, "waterfall");
  EXPECT_EQ(cards[0].price, 123456700);  // the first plain yen amount of its region
}

TEST(DewuSearchResults, EmptyPageGivesNoCards) {
  TempDir dir;
  // The notice has eight characters, as many as a fallback title needs, but lies at y 200 in the
  // area of the search bar. Lower down it would be read as a product.
  const auto dump = write_dump(dir.path(), "results.xml", {text_at("没有找到相关商品", 20, 200, 500, 260)});
  EXPECT_TRUE(extract_search_results(dump).empty());
  // An empty list gives an empty optional, not a default card, so a caller has to check before
  // using the result.
  EXPECT_FALSE(pick_best_match({}, "dior"));
}

// Many cards hold every word of a query: the product's own card is the one whose title is the
// query; a set or a sample of it, or a promoted card, only when nothing else holds the query.
TEST(DewuBestMatch, TheProductItselfBeatsItsSetsSamplesAndPromotedCards) {
  // All cards here are of the kind "waterfall" and share the left edge, so the kind cannot decide;
  // what differs is the title, the height and whether the card is promoted.
  const auto card = [](std::string title, int y1, bool ad = false) {
    SearchResult r;
    r.title = std::move(title);
    r.kind = "waterfall";
    r.bounds = {20, y1, 500, y1 + 60};
    r.ad = ad;
    return r;
  };
  // The plain product stands fourth of five, below its set, its sample and a promoted card. A
  // ranking by words and position alone would pick the set at y 400 for the first query.
  const std::vector<SearchResult> cards = {
      card("Dior迪奥 真我香水 EDP 礼盒", 400), card("Dior迪奥 真我香水 EDP 小样 5ml", 600),
      card("Dior迪奥 真我香水 EDP 浓香水 限量版", 700, true), card("Dior迪奥 真我香水 EDP", 900),
      card("Dior迪奥 真我香水 EDP 浓香水", 1100)};
  const std::pair<const char*, const char*> cases[] = {
      {"Dior迪奥 真我香水 EDP", "Dior迪奥 真我香水 EDP"},        // the exact title, lowest on the page
      {"dior迪奥真我香水edp", "Dior迪奥 真我香水 EDP"},          // typed without blanks and in lower case
      {"Dior迪奥 真我香水 EDP 100ml", "Dior迪奥 真我香水 EDP"},  // a capacity names an option, not the title
      {"Dior 真我香水 EDP 礼盒", "Dior迪奥 真我香水 EDP 礼盒"},  // the set asked for
      {"Dior 真我香水 小样", "Dior迪奥 真我香水 EDP 小样 5ml"},  // the sample asked for
      {"Dior 真我香水 浓香水", "Dior迪奥 真我香水 EDP 浓香水"},  // an ordinary card before a promoted one
  };
  // The result is used without a check: the list is not empty, and a card is expected for each of
  // these queries.
  for (const auto& [query, best] : cases) EXPECT_EQ(pick_best_match(cards, query)->title, best) << query;
  // The capacity is dropped from the query before the words are compared, so a title without
  // "100ml" still matches. The word in the next line is no capacity and is missing from the title,
  // which is enough to refuse it. Where dropping capacities would leave no word at all, as in the
  // third line, the capacity itself is looked for.
  EXPECT_TRUE(title_matches_query("Dior迪奥 真我香水 EDP", "真我香水 100ml"));
  EXPECT_FALSE(title_matches_query("Dior迪奥 真我香水 EDP", "真我香水 淡香"));
  EXPECT_TRUE(title_matches_query("香水 100ml 装", "100ml"));  // a query of capacities alone
}

TEST(DewuBestMatch, RanksByHitsThenKindThenPosition) {
  // Takes the kind and the left edge as well, since this test needs cards that tie on one
  // criterion and differ in the next.
  const auto card = [](std::string title, std::string kind, int x1, int y1) {
    SearchResult r;
    r.title = std::move(title);
    r.kind = std::move(kind);
    r.bounds = {x1, y1, x1 + 100, y1 + 50};
    return r;
  };
  // The cards are not in ranking order. "Dior 口红 滋润" at y 300 is the highest on the page but a
  // waterfall card, so it loses to the accurate cards at y 600 whenever the hits are equal;
  // between these two, x 20 goes before x 400.
  const std::vector<SearchResult> cards = {
      card("Dior 口红 999", "accurate", 400, 600), card("DIOR Sauvage 999", "waterfall", 20, 1200),
      card("迪奥 ÉCLAT 小样", "waterfall", 560, 900), card("Dior 口红", "accurate", 20, 600),
      card("Dior 口红 滋润", "waterfall", 20, 300)};
  struct Case {
    const char* query;
    const char* best;
  };
  // Traced for "dior sauvage": "DIOR Sauvage 999" holds both words, the other Dior cards hold one,
  // so the waterfall card wins before the kind is looked at. With an empty query all cards tie at
  // no hits, and the order is accurate first, then y 600 for both, then x 20.
  const Case cases[] = {
      {"  Dior  SAUVAGE ", "DIOR Sauvage 999"},   // two hits beat an accurate card's one
      {"dior\u3000sauvage", "DIOR Sauvage 999"},  // the ideographic space separates words
      {"", "Dior 口红"},                          // no tokens: accurate, then top, then left
      {" \u3000 ", "Dior 口红"},
      {"éclat", "迪奥 ÉCLAT 小样"},       // Unicode lower-casing of the title
      {"dior 口红", "Dior 口红"},         // equal hits: accurate, then leftmost of equal y
      {"999 999 口红", "Dior 口红 999"},  // a repeated word counts once per occurrence
  };
  for (const Case& c : cases) {
    const auto best = pick_best_match(cards, c.query);
    // Fatal, because the next line dereferences the result. The brackets in its message make a
    // query of blanks visible.
    ASSERT_TRUE(best) << c.query;
    EXPECT_EQ(best->title, c.best) << "query: [" << c.query << "]";
  }
}

// A card not asked for by its title or by a used mark outside it: the guard after the ranking
// (a results list holding nothing else) refuses it as the ranking ranks it last.
TEST(DewuBestMatch, CardsNotAskedFor) {
  // Only the title and the used mark are set: the question put to card_not_asked does not depend
  // on position or kind.
  const auto card = [](std::string title, bool used) {
    SearchResult r;
    r.title = std::move(title);
    r.used = used;
    return r;
  };
  // The last two rows differ in the query alone. The used mark comes from outside the title, so
  // the title matches both times; it is the word "二手" in the query that makes the used card one
  // that was asked for.
  const struct {
    SearchResult card;
    const char* query;
    bool not_asked;
  } cases[] = {
      {card("Dior迪奥 真我香水 EDP", false), "Dior 真我香水", false},
      {card("Dior迪奥 真我香水 EDP 礼盒", false), "Dior 真我香水", true},
      {card("Dior迪奥 真我香水 EDP", true), "Dior 真我香水", true},  // "95新" under its price
      {card("Dior迪奥 真我香水 EDP", true), "Dior 真我香水 二手", false},
  };
  for (const auto& c : cases) EXPECT_EQ(card_not_asked(c.card, c.query), c.not_asked) << c.card.title << " / " << c.query;
}

TEST(DewuBestMatch, PromotedCardsOnlyWhenNoOtherCardHoldsTheQuery) {
  // The kind is the same for all cards and the promoted one gets the smallest y, so without the
  // rule about promotion it would win each tie on position.
  const auto card = [](std::string title, bool ad, int y1) {
    SearchResult r;
    r.title = std::move(title);
    r.kind = "accurate";
    r.ad = ad;
    r.bounds = {20, y1, 120, y1 + 50};
    return r;
  };
  // The promoted card is a set as well and holds all the words of the first query. It has to lose
  // there although it stands on top, and win for "礼盒", a word the two ordinary cards lack.
  const std::vector<SearchResult> cards = {card("Dior 真我香水 EDP 限定礼盒", true, 300),
                                           card("Dior 真我香水 EDP 浓香水", false, 600),
                                           card("Dior 真我香水 身体乳", false, 700)};
  const std::pair<const char*, const char*> cases[] = {
      {"Dior 真我香水 EDP", "Dior 真我香水 EDP 浓香水"},     // an ordinary card holds every word
      {"Dior 真我香水 礼盒", "Dior 真我香水 EDP 限定礼盒"},  // only the promoted one does
      // An article number is in no title: the app's own order, promoted or not (the page that
      // opens proves it or not, and the next card is tried).
      {"C099600459", "Dior 真我香水 EDP 限定礼盒"},
      {"Dior真我香水EDP", "Dior 真我香水 EDP 浓香水"},  // typed without the title's blanks
  };
  for (const auto& [query, best] : cases) EXPECT_EQ(pick_best_match(cards, query)->title, best) << query;

  // The results page a moment after a promoted card arrived on top: its "广告" tag marks it.
  const auto shifted = extract_search_results(fixture("phone_sim/dewu/search_results_shifted.xml"));
  // Stops here if the fixture gave no cards, so that the checks below do not fail for a reason
  // that has nothing to do with promotion.
  ASSERT_FALSE(shifted.empty());
  const auto promoted =
      std::find_if(shifted.begin(), shifted.end(), [](const SearchResult& r) { return r.ad; });
  // The iterator is dereferenced in the next line, so a list without a promoted card has to end
  // the test here.
  ASSERT_NE(promoted, shifted.end());
  EXPECT_EQ(promoted->title, "Dior迪奥 真我香水 EDP 浓香水 限定礼盒");
  // Exactly one: the tag must mark the card it belongs to and not spill over to the neighbours in
  // the same column or row.
  EXPECT_EQ(std::count_if(shifted.begin(), shifted.end(), [](const SearchResult& r) { return r.ad; }), 1);
  // The promoted set holds the query's words too, so this repeats the rule above on cards whose
  // mark was read from a page instead of set by hand.
  EXPECT_EQ(pick_best_match(shifted, "Dior 真我香水 EDP")->title, "Dior迪奥 真我香水 EDP 浓香水");
}

// ---- Detail page -------------------------------------------------------------------------------

// A detail page read from these nodes.
DetailReading read_page(const std::vector<DumpNode>& nodes) {
  // The directory lives for this call only. The reading is returned by value and has to carry its
  // texts and boxes itself, as the dump can no longer be looked up afterwards.
  TempDir dir;
  return read_product_detail(write_dump(dir.path(), "detail.xml", nodes));
}

TEST(DewuDetail, FixtureSnapshotAndItsEvidence) {
  const DetailReading reading = read_product_detail(dewu_fixture("detail.xml"));
  const ProductSnapshot& s = reading.snapshot;
  // The page shows the title with a fold marker " ·+" at its end. The snapshot has it removed,
  // while the evidence below keeps the text as it stood on the page.
  EXPECT_EQ(s.title, "Dior迪奥 真我香水 女士浓香水 EDP 清新花香");
  EXPECT_EQ(s.price, 30900);
  EXPECT_EQ(s.market_price, 42900);
  // "已售3.2万" is 3.2 times 10000.
  EXPECT_EQ(s.sold_count, 32000);
  EXPECT_EQ(s.article_number, "C099600459");
  EXPECT_EQ(s.stock_status, "in_stock");
  // The raw part holds nothing but the number of nodes with a value, counted by the same helper
  // that is called here, so the check follows the fixture if nodes are added to it.
  EXPECT_EQ(s.raw, Json({{"node_count", nodes_with_value(dewu_fixture("detail.xml")).size()}}));
  // Fields this reader leaves unset. They stay empty optionals instead of empty strings or zeros,
  // so a consumer can tell "not read" from a value.
  EXPECT_FALSE(s.spu_id || s.brand || s.image_url || s.seller);
  EXPECT_TRUE(s.skus.empty());

  // Every value names the dump, the node and the rule that took it.
  const Json evidence = reading.evidence(dewu_fixture("detail.xml"));
  // The texts are those of the nodes, not the parsed values. The stock status points at the same
  // node as the price: "in_stock" is concluded from an amount standing at the price's place, not
  // from a text of its own.
  const struct {
    const char* field;
    const char* id;
    const char* text;
  } places[] = {{"title", "", "Dior迪奥 真我香水 女士浓香水 EDP 清新花香 ·+"},
                {"price", "", "¥309"},
                {"market_price", "", "¥429"},
                {"sold_count", "", "已售3.2万"},
                {"article_number", "", "C099600459"},
                {"stock_status", "", "¥309"}};
  for (const auto& p : places) {
    SCOPED_TRACE(p.field);
    const Json& proof = evidence[p.field];
    // The file name without its folder, although the full path was passed in.
    EXPECT_EQ(proof["dump"], "detail.xml");
    EXPECT_EQ(proof["node"]["text"], p.text);
    EXPECT_EQ(proof["node"]["id"], *p.id ? std::string("com.shizhuang.duapp:id/") + p.id : "");
    EXPECT_FALSE(proof["rule"].get<std::string>().empty());
  }
  // Left, top, right, bottom of the price node, as four numbers. The top edge 1166 lies in the
  // detail band, which is how a price without an id is found.
  EXPECT_EQ(evidence["price"]["node"]["bounds"], Json::array({40, 1166, 260, 1250}));
}

// The main price is read only from its place: the node with the price id, else the topmost, then
// leftmost amount in the detail band (1150 to 1400 on the reference screen).
TEST(DewuDetail, MainAndMarketPriceFromTheirPlaces) {
  // The two amounts are optional on purpose: an empty value is an expected result here, as
  // reporting a wrong amount is worse for the reader's callers than reporting none.
  struct Case {
    const char* name;
    std::vector<DumpNode> nodes;
    std::optional<std::int64_t> main;
    std::optional<std::int64_t> market;
    bool ids_named = false;  // read with tables that name the values' ids
  };
  // Rows with a limit come down to one pixel. The main price at y 1200 to 1280 shares its row with
  // a box from 1279 on, but not with one that ends at 1200. The market price is the first amount
  // to the right that is higher: from 309, 309, 399 it is 399, and from 309, 299 there is none.
  const std::vector<Case> cases = {
      {"band wins over higher nodes; market price right on the row",
       {text_at("¥5", 100, 300, 200, 340), text_at("¥309", 100, 1150, 300, 1230),
        text_at("¥429", 600, 1150, 800, 1230)},
       30900,
       42900},
      {"amounts outside the band are never the main price",
       {text_at("¥7", 500, 1500, 600, 1540), text_at("¥8", 100, 1000, 200, 1040)},
       std::nullopt,
       std::nullopt},
      {"y 1400 is inside the band",
       {text_at("¥1", 100, 1401, 200, 1440), text_at("¥2", 400, 1400, 500, 1440)},
       200,
       std::nullopt},
      {"a 13-character text mentioning an amount is no place; 12 is",
       {text_at("¥1 优惠满百可用哦啊啊啊", 100, 1200, 400, 1240),
        text_at("¥2 满百可用哦啊啊啊", 100, 1300, 400, 1340)},
       200,
       std::nullopt},
      {"unit prices are no place",
       {text_at("¥3/ml", 100, 1200, 400, 1240), text_at("¥300", 100, 1300, 400, 1340)},
       30000,
       std::nullopt},
      {"an equal amount to the right is no market price; the next one is",
       {text_at("¥309", 100, 1200, 300, 1280), text_at("¥309", 400, 1200, 500, 1280),
        text_at("¥399", 600, 1200, 700, 1280)},
       30900,
       39900},
      {"the very same amount and box twice: still no market price",
       {text_at("¥309", 100, 1200, 300, 1280), text_at("¥309", 100, 1200, 300, 1280)},
       30900,
       std::nullopt},
      {"a box whose bottom touches the main top shares no row",
       {text_at("¥309", 100, 1200, 300, 1280), text_at("¥999", 400, 1100, 500, 1200)},
       30900,
       std::nullopt},
      {"one pixel of overlap shares the row; left edge at the main right edge counts",
       {text_at("¥309", 100, 1200, 300, 1280), text_at("¥999", 300, 1279, 500, 1320)},
       30900,
       99900},
      {"smaller amounts never are market prices",
       {text_at("¥309", 100, 1200, 300, 1280), text_at("¥299", 400, 1200, 500, 1280)},
       30900,
       std::nullopt},
      {"space after the yen sign and full-width sign are prices",
       {text_at("￥ 59", 100, 1200, 300, 1280), text_at("¥ 69", 400, 1200, 500, 1280)},
       5900,
       6900},
      {"no price at all", {text_at("暂无报价", 100, 1200, 300, 1280)}, std::nullopt, std::nullopt},
      // A place that shows no price gives none: never the next amount along.
      {"a placeholder at the place, the strike-through price beside it without an id",
       {text_at("¥--", 40, 1166, 260, 1250), text_at("¥429", 284, 1190, 400, 1236)},
       std::nullopt,
       std::nullopt},
      {"an empty text left of the only amount on its row: the place is still loading",
       {text_at("", 40, 1166, 260, 1250), text_at("¥429", 284, 1190, 400, 1236)},
       std::nullopt,
       std::nullopt},
      {"the price id's node shows a placeholder while the band shows an amount",
       {text_at("¥--", 40, 1500, 260, 1550, "tvPrice"), text_at("¥309", 40, 1166, 260, 1250)},
       std::nullopt,
       std::nullopt,
       true},
      {"the price id's node wins over the band",
       {text_at("¥299", 40, 1500, 260, 1550, "tvPrice"), text_at("¥309", 40, 1166, 260, 1250)},
       29900,
       std::nullopt,
       true},
      {"two amounts at the place", {text_at("¥309-¥699", 40, 1166, 400, 1250)}, std::nullopt, std::nullopt},
      {"a strike-through id not above the main price is no market price",
       {text_at("¥309", 40, 1166, 260, 1250), text_at("¥309", 284, 1190, 400, 1236, "tvOriginalPrice")},
       30900,
       std::nullopt,
       true},
      {"a strike-through id is the market price also without a main price",
       {text_at("¥--", 40, 1166, 260, 1250), text_at("¥429", 284, 1190, 400, 1236, "tvOriginalPrice")},
       std::nullopt,
       42900,
       true},
  };
  for (const Case& c : cases) {
    // Built only for the rows that name ids, and declared inside the loop so that it is destroyed
    // before the next row. Declared outside, the ids of one row would still be in force for the
    // rows after it.
    std::optional<ValueIdsNamed> ids;
    if (c.ids_named) ids.emplace();
    const DetailReading r = read_page(c.nodes);
    EXPECT_EQ(r.snapshot.price, c.main) << c.name;
    EXPECT_EQ(r.snapshot.market_price, c.market) << c.name;
    // A value left out says why.
    for (const auto& [field, proof] : r.proofs) {
      // A field must have either a value or a reason for its absence. With both missing, nobody
      // could tell from the stored evidence whether the page showed nothing or the reader went
      // wrong.
      EXPECT_TRUE(!proof.value.is_null() || !proof.left_out.empty()) << c.name << " " << field;
    }
  }
}

TEST(DewuDetail, TitleRules) {
  // An empty string in the title column means that no title may be reported, which several rows
  // demand although a long text is on the page.
  struct Case {
    const char* name;
    std::vector<DumpNode> nodes;
    std::string title;
    bool ids_named = false;
  };
  // In the first row the main price ends at y 1250 and the title starts at 1250, so touching the
  // edge is enough; the text at y 1400 is lower and loses. In the second row the text at y 1260 is
  // long but holds an amount, and the one at 1270 has nine characters, so the search goes on to y
  // 1320.
  const std::vector<Case> cases = {
      {"topmost long text at or below the main bottom",
       {text_at("上方的一段很长的说明文字啊", 0, 100, 900, 150), text_at("¥309", 40, 1166, 260, 1250),
        text_at("第二段很长的标题文字在下面", 40, 1400, 900, 1450),
        text_at("商品标题正好从价格底边开始", 40, 1250, 900, 1300)},
       "商品标题正好从价格底边开始"},
      {"a long price-like text is skipped",
       {text_at("¥309", 40, 1166, 260, 1250), text_at("到手价 ¥299 限时优惠进行中", 40, 1260, 900, 1300),
        text_at("九个字不够长的标题", 40, 1270, 900, 1300),
        text_at("这才是十个字的商品标题", 40, 1320, 900, 1360)},
       "这才是十个字的商品标题"},
      {"without a main price the search starts at the band's top",
       {text_at("最上面的十个字以上的文本", 0, 0, 900, 50),
        text_at("下面的十个字以上的文本啊", 0, 1160, 900, 1200)},
       "下面的十个字以上的文本啊"},
      {"nothing long enough",
       {text_at("¥309", 40, 1166, 260, 1250), text_at("短标题", 40, 1300, 900, 1350)},
       ""},
      {"the fold marker is dropped",
       {text_at("¥309", 40, 1166, 260, 1250), text_at("Dior迪奥 真我香水 EDP ·+", 40, 1300, 900, 1350)},
       "Dior迪奥 真我香水 EDP"},
      {"a review below the specification entry is never the title",
       {text_at("¥309", 40, 1166, 260, 1250), text_at("选择规格", 40, 1300, 240, 1360),
        text_at("香味很高级，留香时间久，包装精美送人很合适", 40, 1400, 1040, 1480)},
       ""},
      {"the title id's node, wherever it lies",
       {text_at("¥309", 40, 1166, 260, 1250), text_at("一段在价格下方的很长很长的文字", 40, 1260, 900, 1300),
        text_at("Dior迪奥 真我香水 EDP ·+", 40, 1900, 900, 1950, "tvTitle")},
       "Dior迪奥 真我香水 EDP",
       true},
      {"an empty title id's node leaves the title empty",
       {text_at("¥309", 40, 1166, 260, 1250), text_at("一段在价格下方的很长很长的文字", 40, 1260, 900, 1300),
        text_at("", 40, 1316, 1040, 1420, "tvTitle")},
       "",
       true},
  };
  for (const Case& c : cases) {
    // As in the price test: the named ids apply to this row only, because the optional ends with
    // the loop body.
    std::optional<ValueIdsNamed> ids;
    if (c.ids_named) ids.emplace();
    EXPECT_EQ(read_page(c.nodes).snapshot.title, c.title) << c.name;
  }
}

TEST(DewuDetail, NormalizeTitle) {
  // One plus at the end goes, together with a dot and the blanks before it; blanks at both ends go
  // too. A plus with text after it is part of the name. "香水++" loses a single plus, so a name that
  // itself ends in a plus keeps it when the fold marker follows.
  const std::pair<const char*, const char*> cases[] = {
      {"香水 +", "香水"},           {"香水·+", "香水"},  {"香水 · + ", "香水"}, {"+", ""},
      {"A+B 套装", "A+B 套装"},     {"香水++", "香水+"}, {"  香水  ", "香水"},  {"香水\u3000+", "香水"},
      {"香水+ 小样", "香水+ 小样"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_title(in), out) << "[" << in << "]";
}

TEST(DewuDetail, ArticleNumberRules) {
  // The number is expected without the key, the colon and the blanks around it, with its hyphens
  // and letter case as shown on the page.
  struct Case {
    const char* name;
    std::vector<DumpNode> nodes;
    std::optional<std::string> number;
  };
  // Traced for the neighbour row: the key starts at x 40 and y 1400. The text at x 20 lies left of
  // it, the one at x 130 starts 31 px lower and is off the row, so "C0996" at x 140, 30 px lower,
  // is the nearest left. "2019.09" is on the row as well, but farther right.
  const std::vector<Case> cases = {
      {"inline after a full-width colon", {text_at("货号：C0996", 40, 1400, 400, 1440)}, "C0996"},
      {"inline after a colon and blanks",
       {text_at("商品货号: DD1391-100 ", 40, 1400, 400, 1440)},
       "DD1391-100"},
      {"neighbour: the leftmost at or right of the key, within 30 px",
       {text_at("2019.09", 700, 1430, 900, 1470), text_at("货号", 40, 1400, 120, 1440),
        text_at("左边的", 20, 1400, 39, 1440), text_at("C0996", 140, 1430, 400, 1470),
        text_at("远处", 130, 1431, 139, 1470)},
       "C0996"},
      {"neighbour 31 px lower is not on the row",
       {text_at("货号", 40, 1400, 120, 1440), text_at("C0996", 140, 1431, 400, 1470)},
       std::nullopt},
      {"a key with only a colon and no neighbour gives nothing; a later node may",
       {text_at("商品货号：", 40, 1400, 200, 1440), text_at("货号 X1", 40, 1800, 200, 1840)},
       "X1"},
      {"a text merely containing the key is no key",
       {text_at("查看货号", 40, 1400, 200, 1440)},
       std::nullopt},
      {"a review that starts with the key is no article number",
       {text_at("货号和专柜的一样，放心买，香味很好", 40, 1820, 1040, 1900)},
       std::nullopt},
      {"nothing under the recommendations",
       {text_at("相似推荐", 40, 1940, 500, 2000), text_at("货号：C0996", 40, 2100, 400, 2140)},
       std::nullopt},
  };
  for (const Case& c : cases) {
    // A directory of its own for each row, so that the one file name can be used throughout.
    TempDir dir;
    EXPECT_EQ(extract_article_number(write_dump(dir.path(), "d.xml", c.nodes)), c.number) << c.name;
  }
}

// Stock and sold count are said where the page states them for this product: the price's place,
// a short label in the price band, the buy button; never a review, a service note or a
// recommended product.
TEST(DewuDetail, SoldCountAndStockFromTheirPlaces) {
  // The title and the price are shared by the rows, so that a row differs from a normal page in
  // the one node it adds or leaves out.
  const DumpNode title = text_at("Dior迪奥 真我香水 女士浓香水 EDP", 40, 1316, 1040, 1420);
  const DumpNode price = text_at("¥309", 40, 1166, 260, 1250);
  // An empty container covering x 600 to 1040 and y 2252 to 2380. The words of a buy button are in
  // a node of their own, so the reader has to tie the two together by position: the label at
  // [700,2280][940,2352] lies inside this box. Its id is known without the named tables.
  DumpNode button = text_at("", 600, 2252, 1040, 2380, "buyButton");
  button.cls = "android.widget.FrameLayout";
  // The status follows an order: a sold-out label at a place that counts gives "out_of_stock" even
  // beside a price; otherwise a price gives "in_stock"; with neither the status is "unknown".
  // Treating a missing price as sold out would turn a page that is still loading into a shortage.
  const struct {
    const char* name;
    std::vector<DumpNode> nodes;
    const char* stock;
    std::optional<std::int64_t> sold;
    bool ids_named = false;
  } cases[] = {
      {"a priced page", {title, price, text_at("已售1.2万", 780, 1190, 1040, 1236)}, "in_stock", 12000},
      {"the sold-count id's node",
       {title, price, text_at("1.5万人付款", 780, 1500, 1040, 1540, "tvSoldNum")},
       "in_stock",
       15000,
       true},
      {"a sold-count id's node that does not parse",
       {title, price, text_at("销量", 780, 1190, 1040, 1236, "tvSoldNum")},
       "in_stock",
       std::nullopt,
       true},
      {"a sold-count label outside the band",
       {title, price, text_at("已售1.2万", 780, 1600, 1040, 1640)},
       "in_stock",
       std::nullopt},
      {"a review speaking of a shortage",
       {title, price, text_at("客服说现在缺货请稍后再试，等了三天终于到了", 40, 1820, 1040, 1900)},
       "in_stock",
       std::nullopt},
      {"a sold-out label in the band",
       {title, price, text_at("补货中", 780, 1190, 1040, 1236)},
       "out_of_stock",
       std::nullopt},
      {"the buy button says sold out",
       {title, price, button, text_at("已售罄", 700, 2280, 940, 2352)},
       "out_of_stock",
       std::nullopt},
      {"the same label away from the button",
       {title, price, text_at("已售罄", 40, 1700, 300, 1760)},
       "in_stock",
       std::nullopt},
      {"no price, a sold-out label in the band",
       {title, text_at("暂时缺货", 40, 1166, 260, 1250)},
       "out_of_stock",
       std::nullopt},
      {"no price, a sold-out word in a 13-character sentence in the band",
       {title, text_at("该商品暂时缺货，到货通知我", 40, 1166, 900, 1250)},
       "unknown",
       std::nullopt},
      {"no price, a notice below the band",
       {title, text_at("暂时缺货，到货通知", 40, 1500, 900, 1550)},
       "unknown",
       std::nullopt},
      {"no price, a label under the recommendations",
       {title, text_at("相似推荐", 40, 1940, 500, 2000), text_at("已售罄", 30, 2160, 340, 2210)},
       "unknown",
       std::nullopt},
  };
  for (const auto& c : cases) {
    // The id rows cover both a count that parses, "1.5万人付款" as 15000, and one that does not. The
    // latter gives no count instead of zero.
    std::optional<ValueIdsNamed> ids;
    if (c.ids_named) ids.emplace();
    // One reading supplies both values, so a label that changes the stock is also shown to leave
    // the sold count empty.
    const ProductSnapshot s = read_page(c.nodes).snapshot;
    EXPECT_EQ(s.stock_status, c.stock) << c.name;
    EXPECT_EQ(s.sold_count, c.sold) << c.name;
  }
}

TEST(DewuDetail, OtherAmountsAreNeverTheMainPrice) {
  // Each of these pages shows at least one amount. An empty price in a row therefore means that
  // the amount was seen and refused because of its label, its id, its form or its place.
  const struct {
    const char* name;
    std::vector<DumpNode> nodes;
    std::optional<std::int64_t> price;
    bool ids_named = false;
  } cases[] = {
      {"release price in its own text",
       {text_at("¥--", 40, 1166, 260, 1250), text_at("发售价 ¥399", 40, 1256, 320, 1292)},
       std::nullopt},
      {"release price labelled on its left",
       {text_at("发售价", 40, 1256, 140, 1292), text_at("¥399", 150, 1256, 300, 1292)},
       std::nullopt},
      {"original price", {text_at("原价¥429", 284, 1190, 400, 1236)}, std::nullopt},
      {"strike-through price by its id",
       {text_at("¥429", 284, 1190, 400, 1236, "tvOriginalPrice")},
       std::nullopt,
       true},
      {"coupon", {text_at("券 ¥50", 40, 1200, 300, 1240)}, std::nullopt},
      {"instalment", {text_at("¥12.9×24期", 40, 1200, 300, 1240)}, std::nullopt},
      {"a coupon price at the price id's node",
       {text_at("券后¥289", 40, 1166, 260, 1250, "tvPrice")},
       std::nullopt,
       true},
      {"a recommended product",
       {text_at("相似推荐", 40, 1940, 500, 2000), text_at("¥2999", 30, 2160, 340, 2210)},
       std::nullopt},
      {"a price above the recommendations stays",
       {text_at("¥309", 40, 1200, 260, 1250), text_at("相似推荐", 40, 1940, 500, 2000),
        text_at("¥2999", 30, 2160, 340, 2210)},
       30900},
      {"a label elsewhere on the row leaves the nearest text to decide",
       {text_at("发售价", 40, 1166, 140, 1250), text_at("到手价", 160, 1166, 260, 1250),
        text_at("¥299", 280, 1166, 400, 1250)},
       29900},
      {"a label on another row does not count",
       {text_at("发售价", 40, 1100, 140, 1160), text_at("¥299", 150, 1166, 300, 1250)},
       29900},
  };
  // The row with three texts on one line shows how a label is assigned: "到手价" ends at x 260,
  // closest to the amount at x 280, and decides, while "发售价" further left has no say. In the last
  // row the label ends at y 1160, above the amount's top at 1166, so they share no row.
  for (const auto& c : cases) {
    std::optional<ValueIdsNamed> ids;
    if (c.ids_named) ids.emplace();
    EXPECT_EQ(read_page(c.nodes).snapshot.price, c.price) << c.name;
  }

  // The target app's page without its main price: nothing else on it is taken instead, not even as
  // the strike-through price (without the main price nothing tells which amount that is).
  const DetailReading page = read_product_detail(fixture("phone_sim/dewu/detail_no_main_price.xml"));
  // The values that depend on the main price are empty or unknown here, while the title and the
  // article number below are still read. A missing price must not empty the rest of the snapshot.
  EXPECT_EQ(page.snapshot.price, std::nullopt);
  EXPECT_EQ(page.snapshot.market_price, std::nullopt);
  EXPECT_EQ(page.snapshot.stock_status, "unknown");
  EXPECT_EQ(page.snapshot.title, "Dior迪奥 真我香水 女士浓香水 EDP 清新花香");
  EXPECT_EQ(page.snapshot.article_number, "C099600459");
  // The name given here is not that of the fixture read above; the node's text checked below comes
  // from the reading itself.
  const Json evidence = page.evidence("detail_snapshot.xml");
  // A refused value still has an entry, with null as its value and the node that was looked at, so
  // a price left out can be traced to what stood in its place.
  EXPECT_EQ(evidence["price"]["value"], nullptr);
  EXPECT_EQ(evidence["price"]["node"]["text"], "¥--");
  // The reason quotes the node's text inside Chinese quotation marks. On a failure the whole proof
  // is printed, as the bare position from find would say nothing.
  EXPECT_NE(evidence["price"]["left_out"].get<std::string>().find("“¥--”"), std::string::npos)
      << evidence["price"].dump();
}

TEST(DewuDetail, TitleIsNeverAPromotionalLine) {
  // The banners are longer than a title needs to be and lie where a title could, so length and
  // position do not rule out the first and last; their wording has to. In the middle row the
  // banner at y 1090 lies above the price area and the title at y 1316 below it.
  const struct {
    const char* name;
    std::vector<DumpNode> nodes;
    std::string title;
  } cases[] = {
      {"banner below the main price",
       {text_at("¥309", 40, 1166, 260, 1250), text_at("领券 满1000减50 | 24期免息", 40, 1260, 700, 1300),
        text_at("Dior迪奥 真我香水 女士浓香水", 40, 1316, 1040, 1420)},
       "Dior迪奥 真我香水 女士浓香水"},
      {"no main price: the title lies below the price area, not in the banners above it",
       {text_at("正品保障 · 先鉴别 后发货 · 7天无理由", 40, 1090, 700, 1130),
        text_at("¥--", 40, 1166, 260, 1250), text_at("Dior迪奥 真我香水 女士浓香水", 40, 1316, 1040, 1420)},
       "Dior迪奥 真我香水 女士浓香水"},
      {"an instalment offer",
       {text_at("¥309", 40, 1166, 260, 1250), text_at("最高享24期免息分期付款", 40, 1260, 700, 1300)},
       ""},
  };
  for (const auto& c : cases) EXPECT_EQ(read_page(c.nodes).snapshot.title, c.title) << c.name;
}

// ---- Specification panel -----------------------------------------------------------------------

DumpNode sku_tile(const std::string& spec, int x1, int y1, bool selected = false) {
  // 280 by 60 pixels with the id of an option's name: at (60, 1130) this gives
  // [60,1130][340,1190], the box of the first tile in the recorded panel. The price distances
  // tested below are counted from the edges of this box.
  DumpNode node = text_at(spec, x1, y1, x1 + 280, y1 + 60, "tvName");
  node.selected = selected;
  return node;
}

TEST(DewuPanel, FixtureTilesAndPrices) {
  const auto tiles = extract_sku_tiles(dewu_fixture("sku_panel.xml"));
  // The price per millilitre is optional because the tiles of the second group print none.
  struct Expected {
    const char* group;
    const char* spec;
    bool selected;
    std::optional<std::int64_t> ml_price;
    std::array<int, 4> bounds;
    Point center;
  };
  // The price per millilitre is a rounded figure: the 50ml tile says 920, and 50 times that is
  // 46000, while the panel asks 45900 for it. So an option's price cannot be computed from its
  // tile; it has to be read from the panel with that option selected.
  const Expected expected[] = {
      {"容量", "30ml", true, 1030, {60, 1130, 340, 1190}, {200, 1160}},
      {"容量", "50ml", false, 920, {400, 1130, 680, 1190}, {540, 1160}},
      {"容量", "100ml", false, 700, {740, 1130, 1020, 1190}, {880, 1160}},
      {"类型", "正装", true, std::nullopt, {60, 1420, 340, 1480}, {200, 1450}},
      {"类型", "礼盒装", false, std::nullopt, {400, 1420, 680, 1480}, {540, 1450}},
  };
  ASSERT_EQ(tiles.size(), std::size(expected));
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    SCOPED_TRACE(expected[i].spec);
    EXPECT_EQ(tiles[i].group, expected[i].group);
    EXPECT_EQ(tiles[i].spec, expected[i].spec);
    EXPECT_EQ(tiles[i].selected, expected[i].selected);
    EXPECT_EQ(tiles[i].ml_price, expected[i].ml_price);
    // The tiles of this panel print no price of their own, so the field stays empty; the price per
    // millilitre must not slip into it.
    EXPECT_EQ(tiles[i].price, std::nullopt);
    EXPECT_EQ(tiles[i].bounds, expected[i].bounds);
    EXPECT_EQ(tiles[i].center, expected[i].center);
  }
  // Keeps the order of the tiles and drops the group "类型", whose two options are not capacities.
  const auto capacity = capacity_tiles(tiles);
  ASSERT_EQ(capacity.size(), 3u);
  EXPECT_EQ(capacity[2].spec, "100ml");

  // Three dumps of one panel, each with another capacity selected. The header price follows the
  // selection, so a price belongs to a tile only in a dump where that tile is the selected one.
  EXPECT_EQ(extract_panel_main_price(dewu_fixture("sku_panel.xml")), 30900);
  EXPECT_EQ(extract_panel_main_price(dewu_fixture("sku_panel_50ml.xml")), 45900);
  EXPECT_EQ(extract_panel_main_price(dewu_fixture("sku_panel_100ml.xml")), 69900);
  // Index 1 is the 50ml tile, as in the list above: selecting a tile does not change the order.
  EXPECT_TRUE(extract_sku_tiles(dewu_fixture("sku_panel_50ml.xml"))[1].selected);
}

TEST(DewuPanel, GroupIsTheNearestLabelAbove) {
  TempDir dir;
  // The tile "正红" starts at y 1000, exactly where the nearer labels end. The label at y 2000 lies
  // below both tiles and belongs to neither, and the tile at y 100 has no label above it.
  const auto dump = write_dump(dir.path(), "panel.xml",
                               {text_at("容量", 40, 600, 200, 650), text_at("颜色", 40, 950, 200, 1000),
                                text_at("颜色", 300, 950, 400, 1000), sku_tile("正红", 40, 1000),
                                sku_tile("无标签", 40, 100), text_at("容量", 40, 2000, 200, 2050)});
  const auto tiles = extract_sku_tiles(dump);
  ASSERT_EQ(tiles.size(), 2u);
  EXPECT_EQ(tiles[0].spec, "无标签");
  EXPECT_EQ(tiles[0].group, "");
  EXPECT_EQ(tiles[1].group, "颜色");  // label 50 px above beats the capacity label 400 px above
  // One tile is in a colour group and the other has no group and no text that looks like a
  // specification, so neither route to a capacity applies.
  EXPECT_TRUE(capacity_tiles(tiles).empty());
}

TEST(DewuPanel, CapacityTilesFallBackToSpecLikeTexts) {
  // Group and text are enough: capacity_tiles works on tiles already read and is tested here
  // without a dump.
  const auto tile = [](std::string group, std::string spec) {
    SkuTile t;
    t.group = std::move(group);
    t.spec = std::move(spec);
    return t;
  };
  // No group here is one of capacities, so the texts decide: "50ml", "小样" and "礼盒" look like
  // specifications and "经典款" does not. "小样" stays although it is filed under a colour group.
  const std::vector<SkuTile> without_group = {tile("", "50ml"), tile("", "经典款"), tile("颜色", "小样"),
                                              tile("", "礼盒")};
  const auto by_spec = capacity_tiles(without_group);
  ASSERT_EQ(by_spec.size(), 3u);
  EXPECT_EQ(by_spec[1].spec, "小样");

  // A labelled group's plain form alone ("类型: 正装" under capacities whose label scrolled away).
  const auto beside_plain_form = capacity_tiles({tile("", "30ml"), tile("", "50ml"), tile("类型", "正装")});
  ASSERT_EQ(beside_plain_form.size(), 2u);
  EXPECT_EQ(beside_plain_form[1].spec, "50ml");

  // Two chosen at once: two groups the panel does not name, whose combinations cannot be told.
  std::vector<SkuTile> two_choices = {tile("", "30ml"), tile("", "50ml"), tile("", "正装"), tile("", "礼盒装")};
  // Within one group a single option can be selected, so two selected tiles prove that there are
  // two groups. Returning them as one list would treat "50ml" and "礼盒装" as alternatives and pair
  // prices with the wrong combination, so nothing is returned.
  two_choices[1].selected = two_choices[3].selected = true;
  EXPECT_TRUE(capacity_tiles(two_choices).empty());

  // Groups named "尺寸" and "规格" count as capacity groups too. As soon as there is such a group, the
  // texts are no longer looked at: "50ml" without a group is left out, and "大号", which does not
  // look like a specification, is kept.
  const std::vector<SkuTile> with_group = {tile("", "50ml"), tile("尺寸", "大号"), tile("规格", "标准")};
  const auto by_group = capacity_tiles(with_group);
  ASSERT_EQ(by_group.size(), 2u);
  EXPECT_EQ(by_group[0].spec, "大号");
}

TEST(DewuPanel, PricePairingLimits) {
  // Tile at [100,1000][380,1060]: prices may start from y 1000 to 1150 and overhang 40 px.
  struct Case {
    const char* name;
    DumpNode price;
    std::optional<std::int64_t> paired;
  };
  // Each limit has a row on it and a row one pixel beyond: 1060 + 90 = 1150 downwards, 380 + 40 =
  // 420 to the right, 100 - 40 = 60 to the left. The last row has a fitting position but no price
  // id, which a tile's price needs.
  const std::vector<Case> cases = {
      {"90 px below the bottom", text_at("¥1", 100, 1150, 380, 1190, "tvPrice"), 100},
      {"91 px below the bottom", text_at("¥1", 100, 1151, 380, 1190, "tvPrice"), std::nullopt},
      {"at the tile's top", text_at("¥1", 100, 1000, 380, 1040, "tvPrice"), 100},
      {"above the tile's top", text_at("¥1", 100, 999, 380, 1040, "tvPrice"), std::nullopt},
      {"right edge 40 px past", text_at("¥1", 100, 1070, 420, 1110, "tvPrice"), 100},
      {"right edge 41 px past", text_at("¥1", 100, 1070, 421, 1110, "tvPrice"), std::nullopt},
      {"left edge 40 px before", text_at("¥1", 60, 1070, 380, 1110, "tvPrice"), 100},
      {"left edge 41 px before", text_at("¥1", 59, 1070, 380, 1110, "tvPrice"), std::nullopt},
      {"no price id", text_at("¥1", 100, 1070, 380, 1110), std::nullopt},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const auto tiles =
        extract_sku_tiles(write_dump(dir.path(), "panel.xml", {sku_tile("50ml", 100, 1000), c.price}));
    // Fatal, as the next line reads the first tile.
    ASSERT_EQ(tiles.size(), 1u) << c.name;
    EXPECT_EQ(tiles[0].price, c.paired) << c.name;
  }

  TempDir dir;
  // The two prices per millilitre both start within the tile's reach, which ends at y 1150, and
  // the lower one is written first: the result shows that the height decides and not the order in
  // the dump. The absolute price has its own id and is paired on its own.
  const auto dump = write_dump(
      dir.path(), "panel.xml",
      {sku_tile("50ml", 100, 1000), text_at("¥9/ml", 100, 1120, 380, 1150, "tvMlPrice"),
       text_at("¥8/ml", 100, 1080, 380, 1110, "tvMlPrice"), text_at("¥450", 100, 1130, 380, 1160, "tvPrice"),
       sku_tile("30ml", 100, 800), sku_tile("30ml", 100, 800)});
  const auto tiles = extract_sku_tiles(dump);
  ASSERT_EQ(tiles.size(), 2u);  // the duplicate 30ml tile is read once; sorted by y
  EXPECT_EQ(tiles[0].spec, "30ml");
  EXPECT_EQ(tiles[0].ml_price, std::nullopt);  // its prices lie 140+ px below its bottom
  EXPECT_EQ(tiles[1].ml_price, 800);           // the upper of two candidates
  EXPECT_EQ(tiles[1].price, 45000);
}

TEST(DewuPanel, PanelPriceBand) {
  struct Case {
    const char* name;
    std::vector<DumpNode> nodes;
    std::optional<std::int64_t> price;
    bool ids_named = false;
  };
  // By top edge the band runs from 800 to 1000, both included: 799 and 1001 are out. A node with
  // the panel price id counts wherever it lies, as at y 1100, and if it shows a placeholder, an
  // amount in the band does not replace it.
  const std::vector<Case> cases = {
      {"top at 1000 is inside",
       {text_at("¥1", 100, 700, 300, 760), text_at("¥2", 100, 1000, 300, 1060)},
       200},
      {"nothing outside the band",
       {text_at("¥3", 100, 1001, 300, 1060), text_at("¥4", 400, 1500, 600, 1560)},
       std::nullopt},
      {"a placeholder at the place, an estimate beside it",
       {text_at("¥--", 330, 820, 560, 900), text_at("约¥15.3/ml", 580, 830, 800, 890)},
       std::nullopt},
      {"the panel price id's node",
       {text_at("¥459", 330, 1100, 560, 1180, "tvPanelPrice"), text_at("¥1", 100, 820, 200, 860)},
       45900,
       true},
      {"the panel price id's node shows a placeholder",
       {text_at("¥--", 330, 820, 560, 900, "tvPanelPrice"), text_at("¥1", 100, 840, 200, 880)},
       std::nullopt,
       true},
      {"band beats a higher node",
       {text_at("¥5", 100, 799, 300, 860), text_at("¥6", 100, 800, 300, 860)},
       600},
      {"nothing", {text_at("选择规格", 100, 900, 300, 960)}, std::nullopt},
  };
  for (const Case& c : cases) {
    // The optional is declared in the loop, so the panel price id is named for this row alone.
    std::optional<ValueIdsNamed> ids;
    if (c.ids_named) ids.emplace();
    TempDir dir;
    EXPECT_EQ(extract_panel_main_price(write_dump(dir.path(), "panel.xml", c.nodes)), c.price) << c.name;
  }
}

TEST(DewuPanel, TilePricesAreNeverThePanelPrice) {
  // 100ml selected and sold out; 30ml and 50ml print their absolute prices under their tiles.
  EXPECT_EQ(extract_panel_main_price(fixture("phone_sim/dewu/sku_panel_100ml_sold_out_priced_tiles.xml")),
            std::nullopt);
  TempDir dir;
  // The tile ends at y 1190 and "¥309" starts 10 px below it, within the reach of a tile's price.
  // "¥1" at y 900 is in the panel's band and away from the tile.
  const auto dump = write_dump(
      dir.path(), "panel.xml",
      {sku_tile("30ml", 60, 1130), text_at("¥309", 60, 1200, 340, 1240), text_at("¥1", 100, 900, 300, 940)});
  EXPECT_EQ(extract_panel_main_price(dump), 100);  // an id-less text under a tile is the tile's too
}

TEST(DewuPanel, TileAfterTap) {
  // Looks a tile up by its text in a recorded panel. A missing tile throws, which ends the test
  // with a message naming it, instead of returning an empty tile that would make the readings
  // below meaningless.
  const auto tile_of = [](const std::string& file, const std::string& spec) {
    for (const SkuTile& t : extract_sku_tiles(fixture(file))) {
      if (t.spec == spec) return t;
    }
    throw std::runtime_error("no tile " + spec);
  };
  // The tiles come from the panel as it first opened, before any tap, and are then looked for in
  // dumps taken later. This is the order in which the reader is used: the list is read once and
  // each tap is checked against it.
  const SkuTile tile_30 = tile_of("dewu/sku_panel.xml", "30ml");
  const SkuTile tile_50 = tile_of("dewu/sku_panel.xml", "50ml");
  const SkuTile tile_100 = tile_of("dewu/sku_panel.xml", "100ml");
  TempDir dir;
  // No tile carries the selected attribute in this dump, so the selection line above the tiles is
  // the only sign of what was chosen.
  const auto named_only =
      write_dump(dir.path(), "named.xml",
                 {text_at("¥459", 330, 820, 560, 900), text_at("已选：50ml，正装", 330, 910, 700, 950),
                  sku_tile("30ml", 60, 1130), sku_tile("50ml", 400, 1130)});
  // "150ml" contains "50ml" as a part. A plain substring search would take the wrong option as
  // selected and file its price under 50ml.
  const auto near_name =
      write_dump(dir.path(), "near.xml",
                 {text_at("¥459", 330, 820, 560, 900), text_at("已选：150ml", 330, 910, 700, 950),
                  sku_tile("50ml", 400, 1130)});
  // The price is the one in the panel's header, whatever is selected. In the row with the ignored
  // tap it is 30900, which belongs to the 30ml option, although the tile asked about is 50ml. So a
  // caller may use the price only if the reading also says that the tile is selected.
  const struct {
    const char* name;
    std::filesystem::path dump;
    SkuTile tile;
    bool panel_open, selected, sold_out;
    std::optional<std::int64_t> price;
  } cases[] = {
      {"the first tile, selected when the panel opens", fixture("dewu/sku_panel.xml"), tile_30, true, true,
       false, 30900},
      {"a tap the app ignored", fixture("dewu/sku_panel.xml"), tile_50, true, false, false, 30900},
      {"selected after its tap", fixture("dewu/sku_panel_50ml.xml"), tile_50, true, true, false, 45900},
      {"named by the selection line only", named_only, tile_50, true, true, false, 45900},
      {"a selection line naming 150ml does not name 50ml", near_name, tile_50, true, false, false, 45900},
      {"a tap that closed the panel", fixture("dewu/detail.xml"), tile_50, false, false, false, std::nullopt},
      {"sold out in the header", fixture("phone_sim/dewu/sku_panel_100ml_sold_out.xml"), tile_100, true, true,
       true, std::nullopt},
      {"sold-out label under the tile", fixture("phone_sim/dewu/sku_panel_100ml_sold_out_priced_tiles.xml"),
       tile_100, true, true, true, std::nullopt},
  };
  for (const auto& c : cases) {
    const TileReading r = read_tile_after_tap(c.dump, c.tile);
    EXPECT_EQ(r.panel_open, c.panel_open) << c.name;
    // With the panel closed there is no selection or price to speak of, so the other fields are
    // not compared.
    if (!c.panel_open) continue;
    EXPECT_EQ(r.selected, c.selected) << c.name;
    EXPECT_EQ(r.sold_out, c.sold_out) << c.name;
    EXPECT_EQ(r.price, c.price) << c.name;
  }
  // A sold-out label under a tile marks it in the first panel dump already.
  EXPECT_TRUE(tile_of("phone_sim/dewu/sku_panel_100ml_sold_out_priced_tiles.xml", "100ml").sold_out);
  // The same capacity in the first recorded panel has no such label, which shows that the mark
  // comes from the dump and not from the option.
  EXPECT_FALSE(tile_100.sold_out);
}

// ---- Evidence of the product sought -----------------------------------------------------------------

TEST(DewuEvidence, TitleWordsAndArticleNumbers) {
  // All words of the query must be in the title, in whatever order: "dior edp" matches with a word
  // missing between them. Width, letter case, blanks and hyphens are evened out first, so
  // full-width letters and "dc0774101" match. A query of blanks has no words and matches nothing.
  const struct {
    const char* title;
    const char* query;
    bool matches;
  } titles[] = {
      {"Dior迪奥 真我香水 EDP 浓香水", "Dior 真我香水 EDP", true},
      {"Dior迪奥 真我香水 EDP 浓香水", "dior edp", true},
      {"Dior迪奥 真我香水 EDP 浓香水", "ＤＩＯＲ\u3000ｅｄｐ", true},
      {"Dior迪奥 烈艳蓝金唇膏 999", "Dior 真我香水 EDP", false},
      {"Dior迪奥 真我香水 EDP 浓香水", "C099600459", false},
      {"Dior迪奥 真我香水 EDP 浓香水", "   ", false},
      {"帕尔玛之水 克罗尼亚 古龙水 100ml", "帕尔玛之水克罗尼亚古龙水", true},  // typed without blanks
      {"帕尔玛之水 克罗尼亚 古龙水 100ml", "帕尔玛之水克罗尼亚香水", false},
      {"Nike Air Jordan 1 Low DC0774-101", "dc0774101", true},  // hyphens fold away
  };
  for (const auto& c : titles)
    EXPECT_EQ(title_matches_query(c.title, c.query), c.matches) << c.title << " / " << c.query;

  // The comparison runs from the card to the page: each whole word of the card's title has to be
  // in the page's title, which may hold more words and in another order. "浓香水" is found inside
  // "女士浓香水". An empty page title proves nothing and is refused.
  const struct {
    const char* card;
    const char* page;
    bool same;
  } pages[] = {
      {"Dior迪奥 真我香水 EDP 浓香水", "Dior迪奥 真我香水 女士浓香水 EDP 清新花香", true},
      {"Dior迪奥 真我香水 EDP 浓香…", "Dior迪奥 真我香水 女士浓香水 EDP", true},  // the cut word is left out
      {"Dior迪奥 真我香水 EDP 浓香水", "Dior迪奥 烈艳蓝金唇膏 999 经典正红 哑光 3.5g", false},
      {"Nike Air Force 1 '07", "耐克 NIKE AIR FORCE 1 '07 LOW 白色", true},
      {"Dior迪奥 真我香水 EDP 浓香水", "", false},
  };
  for (const auto& c : pages)
    EXPECT_EQ(card_matches_page(c.card, c.page), c.same) << c.card << " / " << c.page;

  // Blanks, hyphens, width and letter case are folded, then the whole number has to agree.
  // "C09960045" is the number without its last digit and is refused, since a shortened number
  // could belong to another product. Two empty texts do not count as agreement.
  const struct {
    const char* article;
    const char* query;
    bool matches;
  } articles[] = {
      {"C099600459", "C099600459", true},
      {"C099600459", "c0996 00459", true},
      {"DD1391-100", "ＤＤ１３９１－１００", true},
      {"DD1391-100", "dd1391 100", true},
      {"C099600459", "C09960045", false},
      {"", "", false},
      {"C099600459", "0000", false},
  };
  for (const auto& c : articles) {
    EXPECT_EQ(article_number_matches(c.article, c.query), c.matches) << c.article << " / " << c.query;
  }
  // Ties the table above to the page: the number compared there is what the reader finds in the
  // recorded detail page.
  EXPECT_EQ(extract_article_number(dewu_fixture("detail.xml")), "C099600459");
}

// ---- Other screen sizes ------------------------------------------------------------------------

// A copy of a dump drawn `factor` times as large: every bounds number scaled and rounded.
std::filesystem::path scaled_copy(const std::filesystem::path& dump, const std::filesystem::path& dir,
                                  double factor) {
  // Static, so that the patterns are compiled once and not for each of the copies made below.
  static const std::regex kNumber(R"(\d+)");
  static const std::regex kBounds(R"(bounds="[^"]*")");
  // Kept in a named variable for the whole function: the regex iterators and the match results
  // point into this string.
  const std::string text = support::read_file(dump);
  std::string out;
  // Start of the text not yet copied. It moves to the end of each bounds attribute, so the rest of
  // the dump is copied unchanged; numbers in texts, such as prices and capacities, must not be
  // scaled.
  auto last = text.cbegin();
  for (std::sregex_iterator it(text.begin(), text.end(), kBounds), end; it != end; ++it) {
    out.append(last, (*it)[0].first);
    std::string bounds;
    // The same scheme within one attribute: the brackets and commas between the numbers are copied
    // as they are, and only the digits are replaced.
    auto from = (*it)[0].first;
    for (std::sregex_iterator n((*it)[0].first, (*it)[0].second, kNumber); n != std::sregex_iterator(); ++n) {
      bounds.append(from, (*n)[0].first);
      // Rounded to the nearest pixel, not cut off: 1166 times 2/3 is 777.33 and becomes 777, and
      // 1250 times 2/3 is 833.33 and becomes 833. Each edge is rounded on its own, so a width or a
      // gap can differ by one pixel from the scaled original.
      bounds += std::to_string(std::lround(std::stol((*n)[0].str()) * factor));
      from = (*n)[0].second;
    }
    bounds.append(from, (*it)[0].second);
    out += bounds;
    last = (*it)[0].second;
  }
  // The text after the last attribute, with the closing tags. Without it the copy would not be
  // well-formed XML.
  out.append(last, text.cend());
  // The factor is part of the name, so copies of one dump at several sizes can lie side by side in
  // a directory.
  const std::filesystem::path path = dir / (std::to_string(factor) + "_" + dump.filename().string());
  support::write_file(path, out);
  return path;
}

TEST(DewuScreens, SameReadingsOnSmallerAndLargerScreens) {
  // Both have the proportions of the 1080 by 2400 reference screen: the factors are 2/3 and 4/3
  // for the width as well as the height, so one factor can scale both axes.
  const ScreenGeometry screens[] = {{720, 1600}, {1440, 3200}};
  // Read with the default geometry, as the reference for the scaled copies.
  const auto results = extract_search_results(dewu_fixture("search_results.xml"));
  // Declared outside the loop, because the dump written into it is scaled again for the second
  // screen.
  TempDir reference_dir;
  // A price 90 px under its tile on the reference screen: 120 px under it at 1440 wide.
  const auto far_price =
      write_dump(reference_dir.path(), "far_price.xml",
                 {sku_tile("50ml", 100, 1000), text_at("¥1", 100, 1150, 380, 1190, "tvPrice")});
  for (const ScreenGeometry& screen : screens) {
    SCOPED_TRACE(std::to_string(screen.width) + "x" + std::to_string(screen.height));
    TempDir dir;
    const double factor = screen.width / 1080.0;
    // Without a main price the title is found below the price area: a review on a smaller screen
    // lies where the title lies on the reference one.
    for (const auto& page :
         {dewu_fixture("detail.xml"), fixture("phone_sim/dewu/detail_no_main_price.xml")}) {
      // Compared as JSON, so that the whole snapshot is covered and a field added to it later is
      // checked without a change here.
      EXPECT_EQ(snapshot_json(extract_product_detail(scaled_copy(page, dir.path(), factor), screen)),
                snapshot_json(extract_product_detail(page)))
          << page;
    }
    for (const auto& panel : {dewu_fixture("sku_panel.xml"), dewu_fixture("sku_panel_50ml.xml"),
                              dewu_fixture("sku_panel_100ml.xml"), far_price}) {
      const auto scaled = scaled_copy(panel, dir.path(), factor);
      EXPECT_EQ(extract_panel_main_price(scaled, screen), extract_panel_main_price(panel)) << panel;
      const auto tiles = extract_sku_tiles(scaled, screen);
      const auto reference = extract_sku_tiles(panel);
      // Fatal, as the loop below indexes both lists.
      ASSERT_EQ(tiles.size(), reference.size()) << panel;
      for (std::size_t i = 0; i < tiles.size(); ++i) {
        // Boxes and centres are left out of the comparison: they are in the pixels of their own
        // screen and have to differ.
        EXPECT_EQ(
            std::tie(tiles[i].group, tiles[i].spec, tiles[i].selected, tiles[i].ml_price, tiles[i].price),
            std::tie(reference[i].group, reference[i].spec, reference[i].selected, reference[i].ml_price,
                     reference[i].price))
            << panel << " " << i;
      }
    }
    // The search reader takes its limits as one layout made from the screen, where the other
    // readers take the screen itself. Passing no layout would apply the reference limits to the
    // scaled page.
    const auto cards =
        extract_search_results(scaled_copy(dewu_fixture("search_results.xml"), dir.path(), factor),
                               SearchLayout::for_screen(screen));
    ASSERT_EQ(cards.size(), results.size());
    for (std::size_t i = 0; i < cards.size(); ++i) {
      EXPECT_EQ(std::tie(cards[i].title, cards[i].price, cards[i].kind, cards[i].column),
                std::tie(results[i].title, results[i].price, results[i].kind, results[i].column))
          << i;
    }
  }
}

TEST(DewuScreens, GeometryScalesWithTheWidth) {
  // The numbers are worked out by hand and not by the code under test. At 720 wide the factor is
  // 2/3: 1150 becomes 766.7 and is rounded to 767, 1400 becomes 933.3 and is rounded to 933. At
  // 1440 wide it is 4/3, and the 90 px become 120.
  const struct {
    ScreenGeometry screen;
    Band detail_band;
    Point fallback;
    int tile_dy;
  } cases[] = {
      {{1080, 2400}, {1150, 1400}, {380, 189}, 90},
      {{1080, 2340}, {1150, 1400}, {380, 189}, 90},  // a shorter screen of the same density shows less below
      {{720, 1600}, {767, 933}, {253, 126}, 60},
      {{1440, 3200}, {1533, 1867}, {507, 252}, 120},
  };
  for (const auto& c : cases) {
    // Only the width enters into the scale. The first two rows differ in height, 2400 and 2340,
    // and have the same results; a scale taken from the height would move the band on the shorter
    // screen away from the price.
    EXPECT_EQ(c.screen.band(app_tables().DEWU_DETAIL_PRICE_BAND), c.detail_band) << c.screen.width;
    EXPECT_EQ(c.screen.point(app_tables().DEWU_SEARCH_ENTRY_FALLBACK), c.fallback) << c.screen.width;
    EXPECT_EQ(c.screen.length(TILE_PAIR_MAX_DY), c.tile_dy) << c.screen.width;
  }
}

}  // namespace
}  // namespace qox::scraper
