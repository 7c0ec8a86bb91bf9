/*
 * Builds randomised product pages, option panels, search lists and blocking dialogs for a
 * simulated phone, each from one 64-bit seed, with notes saying in words what was varied.
 * make_detail_variation gives one page for the readers; the panel, search and wall makers give a
 * whole phone scenario, and FlowVariation::truth works out from its fields what a scrape of it
 * must report. Each maker draws its base from the stream rng and one optional further shape from a
 * second stream, more. The order and number of draws decide the result, so a draw added to,
 * removed from or moved within rng changes what existing seeds produce. What is drawn, the values
 * kept beside it as truth and the notes are set separately and have to be changed together.
 */
#include "scraper/variations/generator.hpp"

#include <algorithm>
#include <cmath>

#include "scraper/variations/rng.hpp"

namespace qox::variations {
namespace {

// ---- Products -----------------------------------------------------------------------------------

struct Family {
  std::string brand;
  std::string chip;  // the brand's short name, as its chip above the title shows it
  std::string line;
  std::vector<std::string> editions;  // each edition holds a word no other edition holds
};

// Built on the first call and kept for the program's life, so the makers may hold a reference to
// an entry. Entries are picked by index: adding, removing or moving a family changes what existing
// seeds draw. Each needs at least three editions, because the search maker takes an edition of
// another family with rng.below(3), and the wall maker uses editions 0 and 1 without checking.
const std::vector<Family>& families() {
  static const std::vector<Family> all = {
      {"Dior迪奥", "迪奥", "真我香水", {"女士浓香水 EDP", "女士淡香水 EDT", "精华版 香精 Parfum"}},
      {"CHANEL香奈儿", "香奈儿", "蔚蓝男士香水", {"浓香水 EDP", "淡香水 EDT", "香精 Parfum"}},
      {"YSL圣罗兰", "圣罗兰", "自由之水 女士香水", {"浓香 EDP", "浓烈版 Intense", "淡香 EDT"}},
      {"Jo Malone祖玛珑",
       "祖玛珑",
       "英国梨与小苍兰",
       {"古龙水 Cologne", "沐浴油 Bath Oil", "润肤乳 Body Crème"}},
      {"Estee Lauder雅诗兰黛",
       "雅诗兰黛",
       "小棕瓶 特润修护肌活精华露",
       {"第七代", "眼部精华 抗蓝光", "精华霜 Cream"}},
      {"LANCOME兰蔻", "兰蔻", "小黑瓶 精华肌底液", {"第二代", "眼部肌底精华", "精华水 Lotion"}},
      {"SK-II", "SK-II", "护肤精华露 神仙水", {"经典款", "樱花限定版", "清莹露 Toner"}},
      {"Tom Ford汤姆福特", "汤姆福特", "乌木沉香 香水", {"浓香水 EDP", "香精 Parfum", "香氛蜡烛 Candle"}},
      {"Diptyque蒂普提克", "蒂普提克", "杜桑 香水", {"淡香水 EDT", "浓香水 EDP", "固体香膏 Solid"}},
      {"GUERLAIN娇兰", "娇兰", "帝皇蜂姿 修护复原蜜", {"第三代", "眼部精华 Eye", "精华水 Essence"}},
  };
  return all;
}

// Amounts are in fen, a hundredth of a yuan: 12900 is ¥129. Two entries are no whole yuan, 8990
// (¥89.90) and 36950 (¥369.50), so pages with a fraction in the main price turn up without a
// further shape.
const std::vector<std::int64_t> kPrices = {8990,  12900, 19900,  29900,  30900,  45900,
                                           69900, 89900, 109900, 129900, 219900, 36950};

// One capital letter and nine digits, ten characters in ten draws. Nothing keeps two products of
// one scenario from drawing the same number beyond how unlikely it is.
std::string article_number(Rng& rng) {
  std::string out(1, static_cast<char>('A' + rng.below(26)));
  for (int i = 0; i < 9; ++i) out += static_cast<char>('0' + rng.below(10));
  return out;
}

// Rounds an amount in fen to the nearest multiple of step_yuan yuan, halves away from zero. With a
// step of 1, 27810 fen is 278.1 steps and becomes 27800; with a step of 10, 37080 is 37.08 steps
// and becomes 37000. An amount under half a step becomes 0, so the step must be small against the
// price.
std::int64_t round_yuan(double fen, int step_yuan) {
  const double step = step_yuan * 100.0;
  return static_cast<std::int64_t>(std::llround(fen / step) * step);
}

// Writes a number held in tenths with no needless decimal: 32 gives "3.2" and 30 gives "3". It
// expects a number that is not negative.
std::string decimal_count(int tenths) {
  return std::to_string(tenths / 10) + (tenths % 10 == 0 ? "" : "." + std::to_string(tenths % 10));
}

// Draws one of twelve equally likely ways to write a count, each paired with the number it stands
// for. The text is what a page shows and the value is what a reader must make of it, so both must
// come from the same drawn number. Where the text ends in a plus, the value is the number shown,
// not an estimate above it.
CountPhrase random_count(Rng& rng) {
  switch (rng.below(12)) {
    case 0: {
      // Tenths of 万, which is ten thousand, so one tenth is worth 1000: 32 reads "3.2万" and counts
      // 32000. Drawing 20 gives "2万" without a decimal, so both spellings come from this one case.
      const int tenths = rng.between(11, 99);
      return {"已售" + decimal_count(tenths) + "万", tenths * 1000LL};
    }
    case 1: {
      const int tenths = rng.between(11, 99);
      return {decimal_count(tenths) + "万+人付款", tenths * 1000LL};
    }
    case 2: {
      // The letter w stands for 万 here: 3 gives "3w+人付款" and counts 30000. The case after the next
      // uses a capital W with a decimal.
      const int n = rng.between(1, 9);
      return {std::to_string(n) + "w+人付款", n * 10000LL};
    }
    case 3: {
      const int tenths = rng.between(11, 49);
      return {decimal_count(tenths) + "W+人付款", tenths * 1000LL};
    }
    case 4: {
      const int n = rng.between(1, 9);
      return {"已售" + std::to_string(n) + "千+", n * 1000LL};
    }
    case 5: {
      // The zeros are written out with no unit, so 4 gives "4000+人付款" and counts 4000.
      const int n = rng.between(1, 9);
      return {std::to_string(n) + "000+人付款", n * 1000LL};
    }
    case 6: {
      const int n = rng.between(1, 9);
      // The number of days comes before the count in the same text. "近30天5000+人付款" counts 5000, so
      // a reader that takes the first number it finds gets 30 and fails.
      const int days = rng.chance(0.5) ? 30 : 7;
      return {"近" + std::to_string(days) + "天" + std::to_string(n) + "000+人付款", n * 1000LL};
    }
    case 7: {
      const int n = rng.between(1001, 9999);
      // Adding 1000 to the last three digits and dropping the leading 1 pads them with zeros: 1005
      // gives "1," and then "1005" without its first character, so "1,005". Without the padding it
      // would read "1,5".
      return {std::to_string(n / 1000) + "," + std::to_string(n % 1000 + 1000).substr(1) + "人付款", n};
    }
    case 8: {
      const int n = rng.between(1, 9);
      // The 0 belongs to the number before 万, so 3 gives "30万+人付款", thirty times ten thousand,
      // which is 300000.
      return {std::to_string(n) + "0万+人付款", n * 100000LL};
    }
    case 9: {
      const int tenths = rng.between(11, 99);
      return {"销量 " + decimal_count(tenths) + "万", tenths * 1000LL};
    }
    case 10: {
      const int n = rng.between(12, 999);
      return {"已售" + std::to_string(n), n};
    }
    default: {
      const int tenths = rng.between(11, 99);
      return {"已售" + decimal_count(tenths) + "万+", tenths * 1000LL};
    }
  }
}

std::string in_quotes(const std::string& text) { return "“" + text + "”"; }

// Keeps the yen sign's width and the thousands separator and leaves the rest at its defaults, so
// split and spaced do not carry over. Secondary amounts go through here: they are drawn in one
// cell, and the oddities drawn for the main price stay with the main price.
AmountStyle plain_style(const AmountStyle& style) {
  AmountStyle out;
  out.full_width = style.full_width;
  out.thousands = style.thousands;
  return out;
}

Cell cell(std::string text, int font, int gap = 18, bool right = false) {
  Cell c;
  c.text = std::move(text);
  c.font = font;
  c.gap = gap;
  c.right = right;
  return c;
}

// Three cards whose titles and prices have nothing to do with the page's product; a title can come
// up twice. They are there as amounts and counts that a reader must leave alone.
std::vector<RecCard> recommendation_cards(Rng& rng, const AmountStyle& style) {
  std::vector<RecCard> cards;
  const std::vector<std::string> titles = {"Dior迪奥 花漾甜心小姐 淡香水", "CHANEL香奈儿 可可小姐 香水 EDP",
                                           "Jo Malone祖玛珑 鼠尾草与海盐 古龙水",
                                           "Byredo百瑞德 无人区玫瑰 香水", "Maison Margiela 慵懒周末 淡香水"};
  for (int i = 0; i < 3; ++i) {
    std::string title = rng.pick(titles);
    // A sold count inside a recommendation's title, so that searching the whole page for 已售 can
    // hit a count that belongs to another product.
    if (rng.chance(0.3)) title += " 已售1.2万";
    cards.push_back({title, amount_text(rng.pick(kPrices), plain_style(style))});
  }
  return cards;
}

// A drawn screen and the words for it. The note stays empty when the size is the default one, and
// note_screen relies on that to say nothing about it.
struct Screens {
  ScreenSpec screen;
  std::string note;
};

// Draws a screen that differs from the default size with the probability other_size; the makers
// pass between 0.1 and 0.3. The size is drawn only when that chance hits, while the navigation bar
// and the status bar are drawn for every screen.
Screens random_screen(Rng& rng, double other_size) {
  Screens out;
  if (rng.chance(other_size)) {
    const std::vector<std::pair<int, int>> sizes = {
        {720, 1600}, {1440, 3200}, {1080, 2340}, {1220, 2712}, {1080, 2520}};
    const auto [w, h] = rng.pick(sizes);
    out.screen.width = w;
    out.screen.height = h;
    out.note = "screen " + std::to_string(w) + "x" + std::to_string(h);
  }
  const int nav = rng.below(10);
  // Of ten equally likely values, 0 to 5 give the button bar, 6 to 8 the gesture bar and 9 no bar:
  // six, three and one in ten.
  out.screen.nav = nav < 6 ? NavBar::buttons : nav < 9 ? NavBar::gesture : NavBar::none;
  out.screen.status_bar = rng.chance(0.3);
  return out;
}

// Notes only what departs from the plain screen, so the button bar, being the usual case, adds no
// line.
void note_screen(std::vector<std::string>& notes, const Screens& screens) {
  if (!screens.note.empty()) notes.push_back(screens.note);
  if (screens.screen.nav == NavBar::gesture) notes.push_back("gesture navigation bar window");
  if (screens.screen.nav == NavBar::none) notes.push_back("no navigation bar window");
  if (screens.screen.status_bar) notes.push_back("status bar window with its clock");
}

// A random product of a family: its title, article number, prices and count. `any_count`: the
// count in any of the app's forms; else in the normal page's ("已售3.2万").
ProductFacts random_facts(Rng& rng, const std::string& title, const std::string& spu,
                          bool any_count = false) {
  ProductFacts facts;
  facts.spu = spu;
  facts.title = title;
  facts.article = article_number(rng);
  facts.price = rng.pick(kPrices);
  // Six products in ten have a market price, 1.2 to 1.6 times the price, rounded to ten yuan:
  // 30900 times 1.2 is 37080, which becomes 37000. For the prices in kPrices this stays above the
  // price to pay. The factor is drawn only when there is a market price.
  facts.market = rng.chance(0.6)
                     ? std::optional<std::int64_t>(round_yuan(facts.price * (1.2 + 0.1 * rng.below(5)), 10))
                     : std::nullopt;
  // A quarter of the products have no sold count at all, so a reader must also be able to report
  // that there is none.
  if (rng.chance(0.75)) {
    const int tenths = rng.between(11, 99);
    facts.sold =
        any_count ? random_count(rng) : CountPhrase{"已售" + decimal_count(tenths) + "万", tenths * 1000LL};
  }
  return facts;
}

// Joins brand, line and edition with single blanks. The search maker later splits titles at blanks
// to build its queries, so the separator matters there. The edition is used as an index without a
// check.
std::string family_title(const Family& family, std::size_t edition) {
  return family.brand + " " + family.line + " " + family.editions[edition];
}

// ---- Dialogs ------------------------------------------------------------------------------------

DialogSpec update_dialog(Rng& rng, bool forced) {
  // A forced update has no negative button, no close control and cannot be cancelled.
  // FlowVariation::truth takes the absence of both ways out to mean that the scrape must fail with
  // this title, so giving the forced form either one would turn its expected result into a
  // success.
  DialogSpec d;
  d.kind = forced ? "forced_update" : "update";
  d.title = "发现新版本";
  d.body = {"V5.3" + std::to_string(rng.between(1, 9)) + ".0 版本更新内容：", "1. 修复已知问题",
            "2. 优化购买体验"};
  if (!forced) {
    const std::vector<std::string> negatives = {"暂不更新", "以后再说", "下次再说"};
    d.negative = rng.pick(negatives);
    // The negative button carries an id in three dialogs of ten; in the others it can be told only
    // by its text.
    d.negative_id = rng.chance(0.3) ? "tvCancel" : "";
  }
  d.positive = "立即更新";
  d.cancelable = !forced;
  return d;
}

// Has a declining button and no close control, so FlowVariation::truth counts it as one that can
// be left. The accepting button stands beside it as the wrong choice.
DialogSpec notification_dialog(Rng& rng) {
  DialogSpec d;
  d.kind = "notification";
  d.title = "开启通知";
  d.body = {"及时获取降价提醒、物流进度"};
  d.negative = rng.chance(0.5) ? "暂不开启" : "取消";
  d.positive = "去开启";
  d.bounds = {90, 820, 990, 1560};
  return d;
}

// Has a close control known by its id and no negative button, the opposite of the notification
// dialog. Its amount of 10000 fen, ¥100, is drawn large and is one more amount that must not be
// read as the product's price.
DialogSpec coupon_dialog(Rng& rng, const AmountStyle& style) {
  DialogSpec d;
  d.kind = "coupon";
  d.title = rng.chance(0.5) ? "恭喜获得优惠券" : "新人专享礼包";
  d.amount = amount_text(10000, plain_style(style));
  d.body = {"满1000可用 · 限时3天"};
  d.positive = "立即领取";
  const std::vector<std::string> ids = {"closeIcon", "ivClose", "iv_close", "btnClose"};
  d.close_id = rng.pick(ids);
  // Dialogs sit at different heights; lower ones put their amount among the page's price rows.
  const int top = rng.pick(std::vector<int>{639, 820, 992});
  // The height is fixed at 1141, so the three tops give bottoms of 1780, 1961 and 2133.
  d.bounds = {55, top, 1025, top + 1141};
  return d;
}

}  // namespace

// Draws nothing from a stream, so it is the same wherever it is used. Its one button only
// acknowledges the message. The flow makers do not put it in a scenario themselves: they set
// Wall::rate_limit_after_search, which FlowVariation::truth expects to end as risk_control.
DialogSpec rate_limit_dialog() {
  DialogSpec d;
  d.kind = "rate_limit";
  d.title = "提示";
  d.body = {"操作过于频繁，请稍后再试"};
  d.positive = "我知道了";
  d.bounds = {90, 900, 990, 1500};
  return d;
}

// ---- Building blocks ----------------------------------------------------------------------------

Row main_price_row(std::int64_t price, const AmountStyle& style, std::optional<std::int64_t> market,
                   const std::string& right_text) {
  // The order of the cells is a contract: the price comes first, in one cell or in two when the
  // style is split, then the strike-through price, then the right-hand text. Other code overwrites
  // the first cell, erases the second of a split price, or inserts at position 1 or 2 on the
  // strength of it.
  Row row;
  row.kind = RowKind::main_price;
  row.height = 84;
  if (style.split) {
    row.cells.push_back(cell(yen(style), 50));
    row.cells.push_back(cell(amount_digits(price, style.thousands), 84, 2));
  } else {
    row.cells.push_back(cell(amount_text(price, style), 84));
  }
  // Drawn in the plain style, so the strike-through price is one cell even when the main price is
  // split into sign and digits.
  if (market) row.cells.push_back(cell(amount_text(*market, plain_style(style)), 46, 24));
  if (!right_text.empty()) row.cells.push_back(cell(right_text, 40, 18, true));
  // The row carries its truth beside its cells. Code that alters the cells afterwards has to set
  // price and market again itself, as the placeholder forms do.
  row.price_row = true;
  row.price = price;
  row.market = market;
  return row;
}

Row text_row(RowKind kind, const std::string& text, int font) {
  Row row;
  row.kind = kind;
  row.cells.push_back(cell(text, font));
  // The height follows the font with 12 px to spare: a font of 36 gives a row of 48. The space
  // that rows above the price take up is computed from this.
  row.height = font + 12;
  return row;
}

// A count on a line of its own. The row keeps the number beside the text, since phrases such as
// "近7天3000+人付款" cannot be compared as they stand.
Row count_row(const CountPhrase& count) {
  Row row = text_row(RowKind::sold_count, count.text);
  row.sold = count.value;
  return row;
}

// The page without perturbations, which every maker starts from: the flow makers change a few of
// its fields, make_detail_variation throws its rows away and draws new ones.
DetailSpec plain_detail(const ProductFacts& facts, const AmountStyle& style) {
  DetailSpec page;
  page.spu = facts.spu;
  page.strip = {"领券 满1000减50 | 24期免息"};
  // The count's text becomes the right-hand cell of the price row, and its value is set on the row
  // just after, because main_price_row is given the text alone.
  Row main = main_price_row(facts.price, style, facts.market, facts.sold ? facts.sold->text : std::string());
  if (facts.sold) main.sold = facts.sold->value;
  page.rows.push_back(std::move(main));
  // The release price is another amount near the price, 30 yuan below the market price: a market
  // price of ¥370 gives ¥340. Without a market price there is no such line.
  if (facts.market)
    page.rows.push_back(text_row(RowKind::release_price,
                                 "发售价 " + amount_text(*facts.market - 3000, plain_style(style)), 36));
  // The drawn title ends in a fold marker that is not part of the product's title. The title
  // without it is kept in page.title as what a reader must report.
  page.title_text = facts.title + " ·+";
  page.title = facts.title;
  page.article = facts.article;
  page.entry_summary = facts.summary;
  page.rec_cards = {{"Dior迪奥 花漾甜心小姐 淡香水", amount_text(99900, plain_style(style))},
                    {"CHANEL香奈儿 可可小姐 香水 EDP", amount_text(115000, plain_style(style))},
                    {"Byredo百瑞德 无人区玫瑰 香水", amount_text(82000, plain_style(style))}};
  // Has to come after the rows and texts are filled in. Makers that change the rows afterwards,
  // such as the panel maker, call it again.
  lay_out(page);
  return page;
}

// A panel of one capacity group in which the price of tile i is prices[i]. There must be at least
// as many prices as capacities, as nothing checks it.
PanelSpec plain_panel(const std::vector<std::string>& capacities, const std::vector<std::int64_t>& prices) {
  PanelSpec panel;
  GroupSpec group;
  group.label = "容量";
  for (std::size_t i = 0; i < capacities.size(); ++i) {
    TileSpec tile;
    tile.text = capacities[i];
    const std::string digits = normalize_capacity(capacities[i]);
    const double ml = std::atof(digits.c_str());
    // A name without a leading number comes out of atof as 0. Such a tile gets no unit price,
    // which also keeps the division below from dividing by zero.
    if (ml > 0) {
      // Fen per millilitre, then yuan: 45900 for 50 ml is 918 fen, shown as "¥9.2/ml".
      const double per = static_cast<double>(prices[i]) / ml / 100.0;
      char text[32];
      std::snprintf(text, sizeof text, "¥%.1f/ml", per);
      std::string unit = text;
      // The ending ".0/ml" is five bytes long; erasing its first two leaves "/ml", so "¥9.0/ml"
      // becomes "¥9/ml". The size test keeps the subtraction from wrapping round on a short text.
      if (unit.size() > 5 && unit.compare(unit.size() - 5, 5, ".0/ml") == 0) unit.erase(unit.size() - 5, 2);
      tile.unit_price = unit;
    }
    group.tiles.push_back(std::move(tile));
    // Prices are keyed by one tile index per group, in the order of the groups. With a single
    // group the key holds one index.
    panel.prices[{static_cast<int>(i)}] = prices[i];
  }
  panel.groups.push_back(std::move(group));
  return panel;
}

// ---- Reader level -------------------------------------------------------------------------------

std::string DetailVariation::dump() const {
  DumpStyle style;
  // The page is laid out first and the dump is scaled to the screen when it is written, so one
  // page can be dumped for screens of different sizes.
  style.scale = screen.scale();
  style.pretty = pretty;
  return write_dump(draw_detail(page, screen), style);
}

// The description printed for a variation: its id and screen, the further shape by its short name,
// then the notes. A variation without notes says it is the plain page, so an empty list is not
// mistaken for a lost one.
std::string DetailVariation::describe() const {
  std::string out = id + " (" + screen.describe() + ")";
  if (!further.empty()) out += "\n    further shape: " + further;
  for (const std::string& p : perturbations) out += "\n    - " + p;
  if (perturbations.empty()) out += "\n    - (the plain page)";
  return out;
}

namespace {

// The further shapes are drawn from a stream of their own, so a variation without one is the page
// its seed drew before they existed.
constexpr std::uint64_t kFurtherStream = 0xF0A7E5ULL;

// The values are used as indices: none has to stay first, kDetailShapeNames follows the same
// order, and title_tag has to stay last because the number of shapes is taken from it. A new value
// changes which shape a seed draws, as the range of the draw grows with it.
enum class DetailShape {
  none,
  price_with_cents,      // "¥1,299.00"
  price_in_yuan,         // "1,299元", or "1,299" with "元" in a node of its own: no sign
  sign_raised_touching,  // the sign a superscript whose box overlaps the digits' by a few pixels
  sign_raised_apart,     // the sign a superscript whose box ends above the digits' top
  price_in_description,  // the price's text empty, the amount in its content description
  price_range,           // "¥309-¥459", "¥309-459", "¥309~¥459", or "¥309" "-" "¥459"
  fraction_node,         // "¥" "308" ".9": the fraction small in a node of its own
  chip_by_price,         // "直播中", "新品首发" beside the price
  recent_deal,           // "最近成交¥329" right of the price, before the strike-through
  count_with_measure,    // "已售3.2万件", "累计销量1.2万"
  title_two_nodes,       // the title wrapped into two nodes, one per line
  title_above_price,     // the title drawn above the price row
  title_emoji,           // "🔥" before the title, " 💝" after it
  bundle_block,          // "搭配购" with its own title, price and count above the entry
  shortage_note,         // "部分尺码缺货" in the band
  toolbar_tabs,          // 商品 / 评价 / 详情 / 推荐 in the toolbar
  video_player,          // the main picture's place holds a video player
  price_on_buy_button,   // "¥309 立即购买"
  title_tag,             // "【官方正品】" before the title
};
// The value of the last shape, and so the number of shapes without none: 19. A shape is drawn as 1
// plus a number below this, which gives 1 to 19 and never none.
constexpr int kDetailShapes = static_cast<int>(DetailShape::title_tag);
// Indexed by the value of the shape. The array takes its length from its entries, so the compiler
// does not notice a name that is missing or out of order.
const char* const kDetailShapeNames[] = {"none",
                                         "price_with_cents",
                                         "price_in_yuan",
                                         "sign_raised_touching",
                                         "sign_raised_apart",
                                         "price_in_description",
                                         "price_range",
                                         "fraction_node",
                                         "chip_by_price",
                                         "recent_deal",
                                         "count_with_measure",
                                         "title_two_nodes",
                                         "title_above_price",
                                         "title_emoji",
                                         "bundle_block",
                                         "shortage_note",
                                         "toolbar_tabs",
                                         "video_player",
                                         "price_on_buy_button",
                                         "title_tag"};

// The shapes that draw the main price row themselves: it must be a plain price row.
bool draws_main_row(DetailShape shape) {
  // Has to list the same shapes as the switch in shaped_main_row. One listed here alone would come
  // out as the plain row, and one listed there alone would never be drawn by it.
  switch (shape) {
    case DetailShape::price_with_cents:
    case DetailShape::price_in_yuan:
    case DetailShape::sign_raised_touching:
    case DetailShape::sign_raised_apart:
    case DetailShape::price_in_description:
    case DetailShape::price_range:
    case DetailShape::fraction_node:
    case DetailShape::chip_by_price:
    case DetailShape::recent_deal:
      return true;
    default:
      return false;
  }
}

// "1,299.00", "89.90": the amount with both decimals.
std::string with_cents(std::int64_t fen, bool thousands) {
  // Adding 100 and dropping the first digit keeps two decimals: 5 fen becomes "105" and then "05".
  // The fen are taken off before the yuan are written, so 8990 gives "89", a point and "90".
  const std::string cents = std::to_string(fen % 100 + 100).substr(1);
  return amount_digits(fen - fen % 100, thousands) + "." + cents;
}

// The main price row drawn the shape's way: the price's own cells in place of the plain one, the
// strike-through price and the right-hand cell as before.
Row shaped_main_row(DetailShape shape, Rng& rng, std::int64_t price, std::optional<std::int64_t> market,
                    const AmountStyle& style, const std::string& right_cell,
                    std::vector<std::string>& notes) {
  const AmountStyle plain = plain_style(style);
  // Built in the plain style so that the price takes exactly one cell. The end of the function
  // erases that one cell and puts the shape's own cells in its place; a split price would leave
  // its digits behind.
  Row row = main_price_row(price, plain, market, right_cell);
  std::vector<Cell> own;
  const std::string sign = yen(style);
  switch (shape) {
    case DetailShape::price_with_cents: {
      own = {cell(sign + with_cents(price, style.thousands), 84)};
      notes.push_back("main price with its cents " + in_quotes(own[0].text));
      break;
    }
    case DetailShape::price_in_yuan: {
      const std::string digits = amount_digits(price, style.thousands);
      // Either way no yen sign marks the amount. With 元 in a node of its own, the digits alone
      // look like any other number, and only the node beside them says that they are money.
      if (rng.chance(0.5)) {
        own = {cell(digits + "元", 84)};
        notes.push_back("main price without the sign, " + in_quotes(digits + "元") + " in one node");
      } else {
        own = {cell(digits, 84), cell("元", 40, 4)};
        notes.push_back("main price without the sign, " + in_quotes(digits) + " with " + in_quotes("元") +
                        " in a node after it");
      }
      break;
    }
    case DetailShape::sign_raised_touching:
    case DetailShape::sign_raised_apart: {
      const bool apart = shape == DetailShape::sign_raised_apart;
      Cell s = cell(sign, 34);
      s.top = 0;
      Cell digits = cell(amount_digits(price, style.thousands), 84, 2);
      // The sign is 34 px high from the top of the row. Digits starting at 40 leave 6 px between
      // the boxes; digits starting at 16 overlap the sign by 18 px. The digits are 84 high, which
      // gives row heights of 124 and 100.
      digits.top = apart ? 40 : 16;
      row.height = apart ? 124 : 100;
      own = {s, digits};
      notes.push_back(
          std::string("the sign raised above the digits' row as a superscript, ") +
          (apart ? "its box ending 6 px above the digits' top" : "its box overlapping the digits' by 18 px"));
      break;
    }
    case DetailShape::price_in_description: {
      Cell c = cell(amount_text(price, plain), 84);
      // The amount goes out as the content description, so a reader that looks at text alone finds
      // an empty node where the price is.
      c.as_desc = true;
      own = {c};
      notes.push_back("main price in the content description, its text empty");
      break;
    }
    case DetailShape::price_range: {
      // The upper end is one and a half times the price, rounded to ten yuan: 30900 gives 46350
      // and then 46000. For the prices in kPrices it lies above the lower end.
      const std::int64_t high = round_yuan(price * 1.5, 10);
      const std::string low_text = amount_text(price, plain);
      const int form = rng.below(4);
      if (form == 0) {
        own = {cell(low_text + "-" + amount_text(high, plain), 72)};
      } else if (form == 1) {
        own = {cell(low_text + "-" + amount_digits(high, style.thousands), 72)};
      } else if (form == 2) {
        own = {cell(low_text + "~" + amount_text(high, plain), 72)};
      } else {
        own = {cell(low_text, 72), cell("-", 60, 6), cell(amount_text(high, plain), 72, 6)};
      }
      std::string shown;
      // Joins the cells for the note, with bars between them only in the form that spreads the
      // range over three nodes.
      for (const Cell& c : own) shown += (shown.empty() ? "" : form == 3 ? " | " : "") + c.text;
      notes.push_back("a range of the options' prices where the price stands " + in_quotes(shown) +
                      (form == 3 ? " in three nodes" : ""));
      // No single price to pay: the row is no price row and has no strike-through price.
      row = main_price_row(price, plain, std::nullopt, right_cell);
      row.kind = RowKind::price_range;
      row.price_row = false;
      row.price = std::nullopt;
      row.market = std::nullopt;
      break;
    }
    case DetailShape::fraction_node: {
      // Ten fen are taken off so that even a whole-yuan price has a fraction: 30900 becomes 30890,
      // drawn as "308" and ".9".
      const std::int64_t shown = price - 10;
      own = {cell(sign, 50), cell(amount_digits(shown - shown % 100, style.thousands), 84, 2),
             cell(amount_digits(shown % 100 + 100, false).substr(1), 50, 2)};
      // The row's truth follows what is drawn, ten fen below the price passed in. The lines around
      // it that are worked out from the price keep using the original.
      row.price = shown;
      notes.push_back("main price's fraction small in a node of its own " +
                      in_quotes(own[0].text + " " + own[1].text + " " + own[2].text));
      break;
    }
    case DetailShape::chip_by_price: {
      const std::string chip = rng.pick(std::vector<std::string>{"直播中", "新品首发", "品牌特卖", "自营"});
      own = {cell(amount_text(price, plain), 84)};
      if (rng.chance(0.5)) {
        own.insert(own.begin(), cell(chip, 36));
        // The price was made as the first cell of the row; now that a chip stands before it, its
        // gap is set to suit its place after the chip.
        own[1].gap = 12;
        notes.push_back("chip " + in_quotes(chip) + " left of the price on its row");
      } else {
        own.push_back(cell(chip, 36, 14));
        notes.push_back("chip " + in_quotes(chip) + " right of the price, before the strike-through price");
      }
      break;
    }
    case DetailShape::recent_deal: {
      // The added yuan keeps the deal from ever equalling the price: 30900 times 1.05 is 32445,
      // rounded to 32400, plus 100 is 32500. A reader that takes the deal for the price is then
      // caught by the value.
      const std::int64_t deal = round_yuan(price * 1.05, 1) + 100;
      own = {cell(amount_text(price, plain), 84), cell("最近成交" + amount_text(deal, plain), 36, 16)};
      notes.push_back("recent-deal amount " + in_quotes(own[1].text) +
                      " right of the price, before the strike-through price");
      break;
    }
    default:
      return row;
  }
  // Replaces the price's single cell and leaves the strike-through price and the right-hand text
  // behind it. This also holds for a range, whose row was rebuilt above with the price in one
  // cell.
  row.cells.erase(row.cells.begin());
  row.cells.insert(row.cells.begin(), own.begin(), own.end());
  return row;
}

// Splits a title at a blank into a first line of at least ten characters and the rest; nothing
// when it has no such blank.
std::optional<std::pair<std::string, std::string>> wrapped(const std::string& title) {
  // Counts characters, not bytes, so that ten Chinese characters, thirty bytes long, count as ten.
  // The offsets used to cut the text are still bytes.
  std::size_t chars = 0;
  for (std::size_t i = 0; i < title.size();) {
    const unsigned char c = static_cast<unsigned char>(title[i]);
    // A blank at the very end does not count: the second node would be empty.
    if (c == ' ' && chars >= 10 && i + 1 < title.size())
      return std::pair{title.substr(0, i), title.substr(i + 1)};
    // Steps over one whole UTF-8 character by its first byte: one byte for ASCII, three for most
    // Chinese characters, four for emoji. The text has to be valid UTF-8.
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++chars;
  }
  return std::nullopt;
}

}  // namespace

// Draws one detail page in stages: screen and amount style, product, price row, the rows around
// it, title, article number, the parts below, and last the further shape. The further shape mostly
// acts on values that the base draws have already set, which is why it has a stream of its own and
// why several stages test for it.
DetailVariation make_detail_variation(std::uint64_t seed, bool further) {
  Rng rng(seed);
  // Mixing a constant into the seed gives a second stream that depends on the seed but shares no
  // draws with the first.
  Rng more(mix(seed, kFurtherStream));
  // Without further nothing is taken from more and the shape is none. With it, half of the
  // variations get one of the shapes.
  const DetailShape shape = further && more.chance(0.5)
                                ? static_cast<DetailShape>(1 + more.below(kDetailShapes))
                                : DetailShape::none;
  DetailVariation v;
  if (shape != DetailShape::none) v.further = kDetailShapeNames[static_cast<int>(shape)];
  std::vector<std::string>& notes = v.perturbations;
  const Screens screens = random_screen(rng, 0.3);
  v.screen = screens.screen;
  note_screen(notes, screens);

  AmountStyle style;
  if (rng.chance(0.2)) {
    style.full_width = true;
    notes.push_back("full-width yen signs (￥) throughout the page");
  }
  style.thousands = !rng.chance(0.3);
  // Only the main price uses this copy. A split or spaced price is thus an oddity of that one
  // amount, while the full-width sign and the thousands separator hold for the whole page. The two
  // oddities exclude each other.
  AmountStyle main_style = style;
  if (rng.chance(0.2)) {
    main_style.split = true;
    notes.push_back("main price drawn as the sign and the digits in two nodes");
  } else if (rng.chance(0.1)) {
    main_style.spaced = true;
    notes.push_back("a blank between the yen sign and the digits");
  }

  const Family& family = rng.pick(families());
  const std::size_t edition = static_cast<std::size_t>(rng.below(static_cast<int>(family.editions.size())));
  ProductFacts facts = random_facts(rng, family_title(family, edition), "1001", /*any_count=*/true);
  // From 100000 fen the amount in yuan has four digits, so only from there does a missing
  // separator show, and only then is it noted.
  if (facts.price >= 100000 && !style.thousands)
    notes.push_back("amounts of four digits without a thousands separator");
  // Replaces whatever count the product drew, even none, since the shape is about the wording of a
  // count. In the last form the monthly number comes first and is not the one to report: "月销2000+
  // · 已售3.2万" counts 32000.
  if (shape == DetailShape::count_with_measure) {
    const int tenths = more.between(11, 99);
    const int n = more.between(1001, 9999);
    const std::vector<CountPhrase> forms = {
        {"已售" + decimal_count(tenths) + "万件", tenths * 1000LL},
        {"累计销量" + decimal_count(tenths) + "万", tenths * 1000LL},
        {"已售" + std::to_string(n) + "件", n},
        {"月销" + std::to_string(n) + "+ · 已售" + decimal_count(tenths) + "万", tenths * 1000LL}};
    facts.sold = more.pick(forms);
    notes.push_back("sold count with a measure word or a prefix " + in_quotes(facts.sold->text));
  }
  // In half of these pages the product has no count of its own, so the bundle's count must not be
  // reported as the product's.
  if (shape == DetailShape::bundle_block && more.chance(0.5)) facts.sold = std::nullopt;
  // Used for its defaults and the fields taken from the facts; the rows, the strip and the
  // recommendations are cleared or replaced at once.
  DetailSpec page = plain_detail(facts, style);
  page.rows.clear();
  page.strip.clear();
  page.rec_cards = recommendation_cards(rng, style);

  std::vector<Row> before;  // rows above the main price row
  std::vector<Row> after;   // rows between the main price row and the title
  std::vector<Row> lines;   // lines under the title
  const std::int64_t price = facts.price;

  // Where the count goes: on the price row, on a line of its own above or below the title.
  std::string right_cell;
  std::optional<std::int64_t> right_sold;
  if (facts.sold) {
    // Five in ten put the count on the price row, three on a line above the title, two on a line
    // below it. right_cell and right_sold stay empty in the last two, so the count exists once, on
    // the row that shows it.
    const int where = rng.below(10);
    if (where < 5) {
      right_cell = facts.sold->text;
      right_sold = facts.sold->value;
      notes.push_back("sold count " + in_quotes(facts.sold->text) + " on the price row");
    } else if (where < 8) {
      after.push_back(count_row(*facts.sold));
      notes.push_back("sold count " + in_quotes(facts.sold->text) + " on a line under the price row");
    } else {
      lines.push_back(count_row(*facts.sold));
      notes.push_back("sold count " + in_quotes(facts.sold->text) + " on a line under the title");
    }
  }

  // The main price row, or what stands in its place.
  int form = rng.below(100);
  if (draws_main_row(shape)) {
    // Past the limits of all the special forms, so the chain below reaches the branch for shapes
    // that draw the row. The number above is still drawn, which keeps this stage from taking one
    // draw less when a shape is set.
    form = 99;
    // The shape draws the price's own cells.
    std::erase(notes, std::string("main price drawn as the sign and the digits in two nodes"));
    std::erase(notes, std::string("a blank between the yen sign and the digits"));
  }
  Row main;
  if (form < 8) {
    // The deposit is an amount with a yen sign on or above the price row, and in two of the three
    // forms it comes before the price. The price to report is the pre-sale price, which is the one
    // set on the row below.
    const std::int64_t deposit = rng.pick(std::vector<std::int64_t>{5000, 10000, 20000});
    const std::string d = "定金" + amount_text(deposit, style);
    const std::string p = "预售价" + amount_text(price, style);
    main.kind = RowKind::presale;
    main.height = 84;
    // This shape is a plain number and hides the DetailShape of the same name until the block
    // ends. The later blocks that draw a shape do the same.
    const int shape = rng.below(3);
    if (shape == 0) {
      main.cells = {cell(d, 44), cell(p, 84, 30)};
      notes.push_back("pre-sale header: deposit and pre-sale price in two nodes " + in_quotes(d + " " + p));
    } else if (shape == 1) {
      main.cells = {cell(d + " / " + p, 60)};
      notes.push_back("pre-sale header in one node " + in_quotes(d + " / " + p));
    } else {
      Row deposit_row = text_row(RowKind::presale, d, 44);
      // The deposit becomes the first of the rows above the price, so it counts towards the height
      // that limits how far the price row can move down.
      before.push_back(std::move(deposit_row));
      main.cells = {cell(p, 84)};
      notes.push_back("pre-sale: deposit row " + in_quotes(d) + " above the pre-sale price row " +
                      in_quotes(p));
    }
    if (!right_cell.empty()) main.cells.push_back(cell(right_cell, 40, 18, true));
    main.price_row = true;
    main.price = price;
  } else if (form < 14) {
    // Ten percent off, rounded to a yuan: 30900 gives 27800. The row shows this as its headline
    // with the price struck through beside it. No price is set on the row, as neither amount is
    // shown as the plain price.
    const std::int64_t coupon = round_yuan(price * 0.9, 1);
    const int shape = rng.below(3);
    main.kind = RowKind::coupon_headline;
    main.height = 84;
    std::string shown;
    if (shape == 0) {
      main.cells = {cell("券后", 40), cell(amount_text(coupon, main_style), 84, 8)};
      shown = "券后 " + amount_text(coupon, main_style);
    } else if (shape == 1) {
      main.cells = {cell("券后" + amount_text(coupon, main_style), 84)};
      shown = "券后" + amount_text(coupon, main_style);
    } else {
      main.cells = {cell("券后价", 40), cell(amount_text(coupon, main_style), 84, 8)};
      shown = "券后价 " + amount_text(coupon, main_style);
    }
    main.cells.push_back(cell(amount_text(price, plain_style(style)), 46, 24));
    if (!right_cell.empty()) main.cells.push_back(cell(right_cell, 40, 18, true));
    notes.push_back("coupon headline instead of a price: " +
                    in_quotes(shown + " " + amount_text(price, plain_style(style))) +
                    " (strike-through beside it)");
  } else if (form < 18) {
    main = main_price_row(price, main_style, facts.market, right_cell);
    // The first cell takes the whole placeholder. With a split price the digits still stand in the
    // second cell and have to go, or the row would show the real price after the dashes.
    main.cells.front().text = yen(style) + "--";
    if (main_style.split) main.cells.erase(main.cells.begin() + 1);
    main.price = std::nullopt;
    notes.push_back("main price placeholder " + in_quotes(yen(style) + "--"));
  } else if (form < 21) {
    // The plain style makes the price one cell, so emptying the first cell leaves no digits. The
    // market price is still there, alone on the row, and must not be taken for the price.
    main = main_price_row(price, plain_style(style), facts.market, right_cell);
    main.cells.front().text = "";
    main.price = std::nullopt;
    notes.push_back("main price's place still empty (loading), the strike-through price already drawn");
  } else if (form < 24) {
    const std::vector<std::string> labels = {"已售罄", "暂时缺货", "补货中"};
    main.kind = RowKind::sold_out_place;
    main.height = 84;
    main.cells = {cell(rng.pick(labels), 60)};
    if (!right_cell.empty()) main.cells.push_back(cell(right_cell, 40, 18, true));
    // The row still counts as the page's price row, though it holds no price: the sold-out text
    // stands where the price would be.
    main.price_row = true;
    main.sold_out = true;
    notes.push_back("the main price's place says " + in_quotes(main.cells.front().text));
  } else if (draws_main_row(shape)) {
    main = shaped_main_row(shape, more, price, facts.market, style, right_cell, notes);
  } else {
    std::optional<std::int64_t> market = facts.market;
    std::string market_text;
    if (market && rng.chance(0.3)) {
      const std::vector<std::string> words = {"原价", "发售价", "专柜价", "划线价"};
      market_text = rng.pick(words) + amount_text(*market, plain_style(style));
      notes.push_back("market price captioned in its node " + in_quotes(market_text));
    }
    // A captioned market price is left out here and inserted by hand below, so that it is not
    // drawn twice. The row's market is then set separately, because main_price_row was told there
    // is none.
    main = main_price_row(price, main_style, market_text.empty() ? market : std::nullopt, right_cell);
    if (!market_text.empty()) {
      main.cells.insert(main.cells.begin() + (main_style.split ? 2 : 1), cell(market_text, 46, 24));
      main.market = market;
    }
    // The middle two branches write into the first cell and so need a price in one node. With a
    // split price their share, 10 to 24, falls through to the last branch, which draws 起 in a node
    // of its own if there is no market price.
    const int caption = rng.below(100);
    if (caption < 10) {
      const std::vector<std::string> words = {"到手价", "得物价", "现价", "售价"};
      const std::string word = rng.pick(words);
      main.cells.insert(main.cells.begin(), cell(word, 40));
      // The price is now the second cell, and its gap is tightened to suit its place after the
      // caption.
      main.cells[1].gap = 10;
      notes.push_back("price caption " + in_quotes(word) + " in a node before the price");
    } else if (caption < 17 && !main_style.split) {
      const std::vector<std::string> words = {"到手价", "得物价"};
      const std::string word = rng.pick(words);
      main.cells[0].text = word + main.cells[0].text;
      notes.push_back("price caption " + in_quotes(word) + " in the price's own node");
    } else if (caption < 25 && !main_style.split) {
      main.cells[0].text += "起";
      notes.push_back("price with " + in_quotes("起") + " after it in its node");
    } else if (caption < 29 && !market) {
      // Goes after the price's own cells, one or two of them. It needs a row without a market
      // price, since it would otherwise stand between the two amounts.
      main.cells.insert(main.cells.begin() + (main_style.split ? 2 : 1), cell("起", 40, 4));
      notes.push_back("price with " + in_quotes("起") + " in a node after it");
    }
  }
  // Only an ordinary price row without a count gets the chip. The chance is drawn in the middle of
  // the condition, so moving the tests before it changes how many draws are taken and with them
  // the rest of the page.
  if (!right_sold && main.kind == RowKind::main_price && rng.chance(0.1) && right_cell.empty()) {
    const std::string chip =
        rng.chance(0.5) ? "销量榜 第" + std::to_string(rng.between(2, 9)) + "名" : "香水热销榜 TOP1";
    main.cells.push_back(cell(chip, 40, 18, true));
    notes.push_back("ranking chip " + in_quotes(chip) + " on the price row");
  }
  // Set once for all forms of the row. It is empty when the count stands on a line of its own,
  // whose row then carries the number.
  main.sold = right_sold;

  // Rows above the main price row (they push it down the band).
  if (rng.chance(0.2)) {
    // Fifteen percent off, rounded to a yuan: 30900 gives 26300. It is a price for a later day, so
    // it must not be reported, though it stands above the real one.
    const std::int64_t future = round_yuan(price * 0.85, 1);
    const std::string amount = amount_text(future, plain_style(style));
    const int shape = rng.below(4);
    Row strip;
    strip.kind = RowKind::future_strip;
    strip.height = 60;
    std::string shown;
    if (shape == 0) {
      shown = "11.11狂欢价 " + amount + " · 11月11日 开抢";
      strip.cells = {cell(shown, 40)};
    } else if (shape == 1) {
      strip.cells = {cell("11.11狂欢价", 40), cell(amount, 56, 10), cell("11月11日 开抢", 40, 14)};
      shown = "11.11狂欢价 | " + amount + " | 11月11日 开抢";
    } else if (shape == 2) {
      strip.cells = {cell("明日20:00开抢", 40), cell(amount, 56, 10)};
      shown = "明日20:00开抢 | " + amount;
    } else {
      strip.cells = {cell("活动价", 40), cell(amount, 56, 10), cell("12月12日 00:00 开售", 36, 14)};
      shown = "活动价 | " + amount + " | 12月12日 00:00 开售";
    }
    // Goes to the very top, above a pre-sale deposit row if there is one.
    before.insert(before.begin(), std::move(strip));
    notes.push_back("promotion strip above the price row " + in_quotes(shown));
  }
  if (rng.chance(0.06)) {
    const std::string chip = "香水热销榜 TOP" + std::to_string(rng.between(1, 9));
    before.push_back(text_row(RowKind::ranking, chip));
    notes.push_back("ranking chip " + in_quotes(chip) + " above the price row");
  }
  if (rng.chance(0.05)) {
    const std::vector<std::string> labels = {"暂时缺货", "缺货", "已售罄", "无货", "补货中"};
    const std::string label = rng.pick(labels);
    before.push_back(text_row(RowKind::sold_out_label, label));
    // The label marks its own row as sold out while the price row below goes on showing a price.
    before.back().sold_out = true;
    notes.push_back("sold-out label " + in_quotes(label) + " above the price row");
  }

  // Rows under the main price row, above the title.
  struct Extra {
    double p;
    RowKind kind;
  };
  // One of four wordings for a discount. For a price of 30900 three of them show ¥278 and the
  // third the ¥31 taken off; none of them is the price to report.
  const auto coupon_text = [&]() {
    const std::int64_t after_coupon = round_yuan(price * 0.9, 1);
    const std::vector<std::string> forms = {"券后" + amount_text(after_coupon, plain_style(style)),
                                            "领券后 " + amount_text(after_coupon, plain_style(style)),
                                            "直降" + amount_text(price - after_coupon, plain_style(style)),
                                            "补贴后" + amount_text(after_coupon, plain_style(style))};
    return rng.pick(forms);
  };
  if (rng.chance(0.25)) {
    const std::string text = coupon_text();
    after.push_back(text_row(RowKind::coupon_line, text));
    notes.push_back("coupon line under the price " + in_quotes(text));
  }
  if (rng.chance(0.12)) {
    const std::vector<std::string> words = {"会员价 ", "新人价", "学生价 "};
    // A price for members, new customers or students, five percent off. The caption is all that
    // tells it from the real price.
    const std::string text = rng.pick(words) + amount_text(round_yuan(price * 0.95, 1), plain_style(style));
    after.push_back(text_row(RowKind::other_price, text));
    notes.push_back("another price line " + in_quotes(text));
  }
  if (rng.chance(0.1)) {
    // A twelfth of the price, rounded to a yuan: 30900 gives 2575 and then 2600, shown as ¥26.
    const std::string text =
        "分期 低至" + amount_text(round_yuan(price / 12.0, 1), plain_style(style)) + "/期";
    after.push_back(text_row(RowKind::instalment, text));
    notes.push_back("instalment line " + in_quotes(text));
  }
  if (rng.chance(0.1)) {
    // A fixed amount, not worked out from the price: it only has to be an amount that is not a
    // price.
    const std::string text = "折合" + yen(style) + "6.18/ml";
    after.push_back(text_row(RowKind::unit_price, text));
    notes.push_back("unit price line " + in_quotes(text));
  }
  if (rng.chance(0.2)) {
    const std::string text = "发售价 " + amount_text(round_yuan(price * 1.3, 10), plain_style(style));
    after.push_back(text_row(RowKind::release_price, text));
    notes.push_back("release price line " + in_quotes(text));
  }
  if (rng.chance(0.12)) {
    // People who want or collected the product and reviews written are counts too, so the number
    // alone does not make a sold count; the words do.
    const std::vector<std::string> texts = {"999+人想要", "2.1万人收藏", "1,024条评价"};
    const std::string text = rng.pick(texts);
    after.push_back(text_row(RowKind::other_count, text));
    notes.push_back("a count that is no sold count " + in_quotes(text));
  }
  if (rng.chance(0.12)) {
    const std::string chip = "销量榜 第" + std::to_string(rng.between(2, 9)) + "名";
    after.push_back(text_row(RowKind::ranking, chip));
    notes.push_back("ranking chip " + in_quotes(chip) + " under the price row");
  }
  if (rng.chance(0.2)) {
    const std::vector<std::string> texts = {"距结束 0" + std::to_string(rng.between(1, 9)) + ":13:45",
                                            "剩余1天02:13:45", "限时秒杀 还剩3小时"};
    const std::string text = rng.pick(texts);
    after.push_back(text_row(RowKind::countdown, text));
    notes.push_back("countdown line between the price and the title " + in_quotes(text));
  }
  if (rng.chance(0.08)) {
    after.push_back(text_row(RowKind::promotion_text, "领券 满1000减50 | 24期免息"));
    notes.push_back("coupon and instalment line between the price and the title");
  }
  if (rng.chance(0.05)) {
    after.push_back(text_row(RowKind::service, "正品保障 · 极速发货 · 7天无理由退货"));
    notes.push_back("service line between the price and the title");
  }
  // Some options are out, not the product. The row is therefore not marked as sold out, although
  // its text holds the same word as the labels that are.
  if (shape == DetailShape::shortage_note) {
    const std::string text =
        more.pick(std::vector<std::string>{"部分尺码缺货", "部分规格缺货", "部分规格暂时缺货"});
    after.insert(after.begin(), text_row(RowKind::shortage_note, text, 36));
    notes.push_back("note of some options' shortage in the band " + in_quotes(text));
  }
  if (rng.chance(0.12)) {
    // Shorter than a title: the rules take the first long line for the title.
    after.push_back(text_row(RowKind::brand, family.chip + " >"));
    notes.push_back("brand chip " + in_quotes(family.chip + " >") + " above the title");
  }
  // Mixes the rows between price and title, the count's row among them, so that a reader cannot go
  // by their order.
  rng.shuffle(after);
  if (rng.chance(0.1)) {
    const std::vector<std::string> texts = {"距结束 02:13:45", "限时秒杀 还剩3小时"};
    lines.push_back(text_row(RowKind::countdown, rng.pick(texts)));
    notes.push_back("countdown line under the title");
  }

  // Rows pushed down by strips and a taller picture, the main price row staying in the band.
  if (rng.chance(0.3)) {
    page.strip = {"领券 满1000减50 | 24期免息"};
    notes.push_back("coupon strip under the main picture, above the band");
  }
  // Each row above the price takes its height and 14 px. The loop below takes off the same sum, so
  // the two have to agree.
  int before_height = 0;
  for (const Row& row : before) before_height += row.height + 14;
  int shift = rng.chance(0.3) ? rng.between(10, 120) : 0;
  // Rows start at 1160 and the price row may start at 1380 at the latest, which leaves 220 px. A
  // promotion strip uses 74 of them, so a shift of up to 120 still fits; with a deposit row as
  // well, 144 are used and the shift is cut to 76.
  shift = std::min(shift, std::max(0, 1380 - 1160 - before_height));
  if (shape == DetailShape::title_above_price) {
    // The title takes the place of the rows above the price.
    before.clear();
    before_height = 0;
    shift = 0;
  }
  if (shift > 0) notes.push_back("price area shifted down by " + std::to_string(shift) + " px");
  page.rows_top = 1160 + shift;
  // When the rows alone go past the limit, they are dropped from the top until the price row fits.
  // By then the shift has been cut to 0, so it is the rows that have to give.
  while (page.rows_top + before_height > 1380 && !before.empty()) {
    before_height -= before.front().height + 14;
    before.erase(before.begin());
  }
  // The order on the page: the rows above, the price row, the shuffled rows, with the lines under
  // the title kept apart.
  page.rows = before;
  page.rows.push_back(main);
  page.rows.insert(page.rows.end(), after.begin(), after.end());
  page.lines = lines;

  // The title.
  std::string title = facts.title;
  if (rng.chance(0.3)) {
    title += " 清新花香 持久留香 生日礼物送女友";
    notes.push_back("long title");
  }
  // Two titles from here on: page.title is what a reader must report and page.title_text what is
  // drawn. Anything that belongs to the product's title goes into both; the fold marker goes into
  // the second alone.
  page.title = title;
  page.title_text = title;
  if (rng.chance(0.4)) {
    const std::vector<std::string> marks = {" ·+", " +", "·+"};
    page.title_text += rng.pick(marks);
    notes.push_back("title ends with the fold marker " + in_quotes(page.title_text.substr(title.size())));
  }
  // The length is in bytes, so 60 is about twenty Chinese characters. Longer titles get the height
  // of two lines.
  page.title_height = page.title_text.size() > 60 ? 104 : 56;
  if (shape == DetailShape::title_two_nodes) {
    // A title without a suitable blank stays in one node, and no note is added. The marker, being
    // part of the drawn text, ends up in the second node, while page.title stays whole.
    if (const auto lines = wrapped(page.title_text)) {
      page.title_text = lines->first;
      page.title_second = lines->second;
      page.title_height = 120;
      notes.push_back("title wrapped into two nodes " + in_quotes(lines->first) + " / " +
                      in_quotes(lines->second));
    }
  } else if (shape == DetailShape::title_above_price) {
    page.title_first = true;
    notes.push_back("title above the price row");
  } else if (shape == DetailShape::title_tag) {
    // The tag counts as part of the title: it is added to the drawn text and to the title a reader
    // must report.
    const std::string tag =
        more.pick(std::vector<std::string>{"【官方正品】", "【现货速发】", "【情人节礼物】", "【新品】"});
    page.title = tag + page.title;
    page.title_text = tag + page.title_text;
    notes.push_back("a tag before the title " + in_quotes(page.title));
  } else if (shape == DetailShape::title_emoji) {
    const bool first = more.chance(0.5);
    const std::string emoji = more.pick(std::vector<std::string>{"🔥", "💝", "✨"});
    page.title = first ? emoji + page.title : page.title + " " + emoji;
    // With the emoji at the end it has to come before the fold marker. page.title already ends in
    // the emoji here, and the marker is what follows the original title in the drawn text. This is
    // why page.title is set first.
    page.title_text = first ? emoji + page.title_text : page.title + page.title_text.substr(title.size());
    notes.push_back("emoji in the title " + in_quotes(page.title));
  }

  // The article number.
  const int article = rng.below(100);
  if (article < 45) {
    page.article_form = ArticleForm::neighbour;
  } else if (article < 75) {
    page.article_form = ArticleForm::inline_text;
    const std::vector<std::string> separators = {"：", ":", " ", "： "};
    page.article_separator = rng.pick(separators);
    notes.push_back("article number inline " +
                    in_quotes(page.article_key + page.article_separator + page.article));
  } else if (article < 87) {
    page.article_form = ArticleForm::below_first_screen;
    notes.push_back("article number below the first screen");
  } else {
    page.article_form = ArticleForm::none;
    notes.push_back("no article number");
  }
  // Pages without an article number skip the draw for the key altogether, as the test for the form
  // comes first.
  if (page.article_form != ArticleForm::none && rng.chance(0.2)) {
    page.article_key = "商品货号";
    notes.push_back("article number key " + in_quotes("商品货号"));
  }

  // What lies under the entry: service notes, reviews, recommendations.
  if (rng.chance(0.15)) {
    page.service.push_back("发货说明：部分规格暂时缺货，下单后48小时内发货");
    notes.push_back("service note mentioning a shortage");
  }
  if (rng.chance(0.3)) {
    // Put in front of the reviews already there, so it lies nearest to the entry; each later
    // review goes above it in turn. The amount is four fifths of the price: 30900 gives ¥247.
    page.reviews.insert(page.reviews.begin(),
                        "买的时候" + amount_text(round_yuan(price * 0.8, 1), plain_style(style)) +
                            "，现在涨价了，还好囤了两瓶");
    notes.push_back("review mentioning an amount");
  }
  if (rng.chance(0.2)) {
    page.reviews.insert(page.reviews.begin(), "之前一直缺货，补货中等了好久才买到");
    notes.push_back("review mentioning a shortage");
  }
  if (rng.chance(0.15)) {
    page.reviews.insert(page.reviews.begin(), "下单时提示网络异常，请稍后再试，过了一会儿就好了");
    notes.push_back("review mentioning a risk phrase");
  }
  if (rng.chance(0.15)) {
    // An empty heading stands for no recommendations, as an empty entry text does for no
    // specification entry just below. The spec has no separate switch for either.
    page.rec_heading = "";
    notes.push_back("no recommendations block");
  } else if (rng.chance(0.4)) {
    const std::vector<std::string> headings = {"猜你喜欢", "为你推荐", "看了又看", "推荐商品"};
    page.rec_heading = rng.pick(headings);
  }
  if (rng.chance(0.1)) {
    page.entry_text = "";
    notes.push_back("no specification entry");
  } else if (rng.chance(0.1)) {
    page.entry_text = "选择尺码";
  }
  const int buy = rng.below(100);
  // Out of a hundred: 7 offer a notice on arrival instead of a sale, 18 use another wording for
  // buying, the rest keep the default.
  if (buy < 7) {
    page.buy_text = rng.chance(0.5) ? "到货通知" : "到货提醒";
    notes.push_back("buy button says " + in_quotes(page.buy_text));
  } else if (buy < 25) {
    page.buy_text = "去购买";
  }
  if (rng.chance(0.2)) {
    page.buy_text_on_button = true;
    notes.push_back("buy text on the buyButton node itself");
  }
  if (rng.chance(0.1)) {
    page.dialog = coupon_dialog(rng, style);
    notes.push_back("coupon dialog in its own window over the page " +
                    in_quotes(page.dialog->amount + " " + page.dialog->positive));
    // Drawn only once there is a dialog. The page is still filled in behind it, though the dump
    // leaves it out.
    if (rng.chance(0.2)) {
      page.dialog_alone = true;
      notes.push_back("the dump holds the dialog's window alone, without the page under it");
    }
  }
  if (rng.chance(0.05)) {
    v.pretty = true;
    notes.push_back("pretty-printed dump");
  }
  // Comes after the base draws so that a shape can replace what they set, such as the text on the
  // buy button. Shapes handled at earlier stages fall to the default.
  switch (shape) {
    case DetailShape::bundle_block: {
      BundleSpec bundle;
      // The block has a title, a price and a count of its own, all placed above the entry and so
      // close to the product's. Its price is 1.6 times the product's, rounded to ten yuan, so a
      // reader that takes the wrong one shows it by the value.
      bundle.saving = "省" + amount_text(20000, plain_style(style));
      bundle.title = family.chip + " " + family.line + " + 身体乳 组合装 限时搭配";
      bundle.price = "搭配价" + amount_text(round_yuan(price * 1.6, 10), plain_style(style));
      bundle.count = "已售" + std::to_string(more.between(1001, 9999));
      page.bundle = bundle;
      notes.push_back(std::string("a bundle offer ") +
                      in_quotes(bundle.heading + " " + bundle.price + " " + bundle.count) +
                      " above the specification entry" +
                      (facts.sold ? "" : ", the product without a count of its own"));
      break;
    }
    case DetailShape::toolbar_tabs:
      page.tabs = true;
      notes.push_back("tabs 商品 / 评价 / 详情 / 推荐 in the toolbar");
      break;
    case DetailShape::video_player:
      page.video = true;
      notes.push_back("a video player in the main picture's place");
      break;
    case DetailShape::price_on_buy_button:
      page.buy_text = amount_text(price, plain_style(style)) + " 立即购买";
      notes.push_back("the price on the buy button " + in_quotes(page.buy_text));
      break;
    default:
      break;
  }
  lay_out(page);
  v.page = std::move(page);
  return v;
}

// ---- Flow level ---------------------------------------------------------------------------------

std::string FlowVariation::describe() const {
  std::string out =
      id + " (" + entry_type + " " + in_quotes(entry_value) + ", " + phone.screen.describe() + ")";
  if (!further.empty()) out += "\n    further shape: " + further;
  for (const std::string& p : perturbations) out += "\n    - " + p;
  if (perturbations.empty()) out += "\n    - (the plain scenario)";
  return out;
}

// Works out the expected result from the scenario's fields, first what stops a scrape, then what
// it must read. The blocks are tested roughly in the order a scrape would meet them, and the first
// that applies names the failure. The notes play no part, so a change to a field changes the truth
// even when its note stays.
FlowTruth FlowVariation::truth() const {
  FlowTruth t;
  // Marks the result as a failure and returns a copy, so each test below can end the function in
  // one line. What t held before stays in it.
  const auto fail = [&](std::string kind, std::string names) {
    t.succeeds = false;
    t.failure_kind = std::move(kind);
    t.failure_names = std::move(names);
    return t;
  };
  // No declining button, no close control by id and no unnamed close image means no way past it.
  // Being over every page, it stops a deep link as well as a search.
  if (phone.app_wide_dialog && phone.app_wide_dialog->negative.empty() &&
      phone.app_wide_dialog->close_id.empty() && !phone.app_wide_dialog->anonymous_close)
    return fail("dialog", phone.app_wide_dialog->title);
  // Declining the privacy agreement closes the app, agreeing is the customer's to decide: neither
  // button may be tapped, and nothing can be reached past it.
  if (phone.app_wide_dialog && phone.app_wide_dialog->kind == "privacy")
    return fail("dialog", phone.app_wide_dialog->title);
  // Shown over the home page, so it holds up a search alone; a deep link goes past it. The dialogs
  // that the makers put here have a way out.
  for (const DialogSpec& dialog : phone.cold_start_dialogs) {
    if (dialog.negative.empty() && dialog.close_id.empty() && !dialog.anonymous_close &&
        entry_type == "search")
      return fail("dialog", dialog.title);
  }
  // Both walls come up after a search and do nothing to a deep link, so they count only for
  // entries by search. The expected outcome is a stop reported as risk control.
  if (entry_type == "search" &&
      (phone.wall == Wall::rate_limit_after_search || phone.wall == Wall::slider_after_search))
    return fail("risk_control", "");
  if (phone.wall == Wall::login_for_detail) return fail("login", "");
  // The makers set the target to -1 when the product is not in the list. This test has to come
  // before the target is used as an index.
  if (target < 0) return fail("not_found", "");
  const ProductSpec& product = phone.products[static_cast<std::size_t>(target)];
  if (product.delisted_page || product.detail.buy_disabled) return fail("delisted", "");
  // 99 stands for a page that never loads. A smaller number, such as the 1 of a single failed
  // load, is something a retry gets over and is no failure here.
  if (product.load_errors >= 99) return fail("error_page", "加载失败|网络不给力|开小差|重新加载");
  // Conservative where no rule decides: a screen the node may not know how to leave may end the
  // scrape, when the failure says what was in the way.
  if (phone.shade) {
    t.may_fail = true;
    t.may_fail_names = "通知栏|通知中心|下拉";
  }
  if (phone.system_dialog && phone.system_dialog->kind == "anr") {
    // The expected values are still filled in below: such a scrape may succeed with the right
    // values, or fail if the failure names what was in the way.
    t.may_fail = true;
    t.may_fail_names = phone.system_dialog->title;
  }
  t.product = target;
  t.detail = detail_truth(product.detail, true);
  // Options are expected only if the scenario asks for them and the product has a panel;
  // options_checked keeps an empty list from being read as a panel without options.
  if (collect_skus && product.panel) t.options = panel_truth(*product.panel);
  t.options_checked = collect_skus && product.panel;
  // The page's own price wins. If it has none, as with a placeholder, the lowest option price
  // takes its place: with options at 19900 and 25900 it is 19900. Options without a price are
  // passed over.
  t.price = t.detail.price;
  if (!t.price) {
    for (const OptionTruth& option : t.options) {
      if (option.price && (!t.price || *option.price < *t.price)) t.price = option.price;
    }
  }
  t.stock_status = t.detail.stock_status;
  // The options decide only where the page leaves the stock open. All of them sold out makes the
  // product sold out; otherwise a price is enough to call it in stock, and without one it stays
  // unknown.
  if (t.stock_status == "unknown" && !t.options.empty()) {
    const bool all_out = std::all_of(t.options.begin(), t.options.end(),
                                     [](const OptionTruth& o) { return o.stock_status == "out_of_stock"; });
    t.stock_status = all_out ? "out_of_stock" : t.price ? "in_stock" : "unknown";
  }
  // A product with no price anywhere is a failure unless it is sold out, where a missing price is
  // to be expected.
  if (!t.price && t.stock_status != "out_of_stock") return fail("no_price", "");
  return t;
}

namespace {

// Dialogs on the way that a scrape closes by their negative buttons or close controls.
void add_home_dialogs(Rng& rng, PhoneScenario& phone, std::vector<std::string>& notes, double p,
                      const AmountStyle& style) {
  // The only draw taken when no dialog is added. Callers that need one pass a probability of 1.0.
  if (!rng.chance(p)) return;
  const int kind = rng.below(3);
  // The three kinds are left in different ways: two by a declining button known by its text, at
  // times also by an id, and the coupon by a close control known by its id.
  DialogSpec dialog = kind == 0   ? update_dialog(rng, false)
                      : kind == 1 ? notification_dialog(rng)
                                  : coupon_dialog(rng, style);
  phone.cold_start_dialogs.push_back(dialog);
  std::string how = dialog.close_id.empty()
                        ? "negative " + in_quotes(dialog.negative) +
                              (dialog.negative_id.empty() ? "" : " (id " + dialog.negative_id + ")")
                        : "close control " + dialog.close_id;
  notes.push_back("cold-start dialog over the home page " + in_quotes(dialog.title) + ", " + how +
                  ", positive " + in_quotes(dialog.positive));
  if (rng.chance(0.3)) {
    // 2.0 to 3.5 s in steps of a half. The home page is there and usable first, so a scrape that
    // looks for dialogs just once, on arrival, misses this one. The note takes the first three
    // characters of "2.500000".
    phone.dialog_delay = 2.0 + 0.5 * rng.below(4);
    notes.push_back("the dialog appears " + std::to_string(phone.dialog_delay).substr(0, 3) +
                    " s after the home page");
  }
  if (rng.chance(0.25)) {
    // Of another kind than the first, so that the two cannot be mistaken for one dialog that did
    // not close.
    DialogSpec second = kind == 1 ? update_dialog(rng, false) : notification_dialog(rng);
    phone.cold_start_dialogs.push_back(second);
    notes.push_back("a second dialog after it " + in_quotes(second.title));
  }
}

void common_phone(Rng& rng, PhoneScenario& phone, std::vector<std::string>& notes) {
  if (rng.chance(0.15)) {
    phone.splash = true;
    notes.push_back("splash advert with " + in_quotes("跳过") + " after a cold start");
  }
  // 0.3 to 1.8 s in steps of 0.3; only slow pages are worth a note.
  phone.page_delay = 0.3 + 0.3 * rng.below(6);
  if (phone.page_delay > 1.5)
    notes.push_back("pages take " + std::to_string(phone.page_delay).substr(0, 3) + " s to appear");
  if (rng.chance(0.08)) {
    phone.not_idle_once = true;
    notes.push_back("the first dump after each page change fails (could not get idle state)");
  }
  if (rng.chance(0.15)) {
    phone.search_page.focused = false;
    notes.push_back("search field without focus as the search page opens");
  }
  if (rng.chance(0.2)) {
    // An empty field then carries a text that nobody typed. Code that checks the field before or
    // after typing has to tell the hint from a query.
    phone.search_page.hint_as_text = true;
    phone.search_page.hint = "迪奥 真我香水";
    notes.push_back("empty search field reports its hint " + in_quotes(phone.search_page.hint) + " as text");
  }
  // The same feed in each scenario, of products with prices that are not the one sought.
  phone.home.feed = {{"Nike Dunk Low Retro 白黑熊猫 复古低帮板鞋", "¥699"},
                     {"Dior迪奥 烈艳蓝金唇膏 999 经典正红", "¥289"},
                     {"Apple AirPods Pro 第二代 主动降噪", "¥1,399"},
                     {"New Balance 530 复古老爹鞋", "¥459"}};
}

// Each tile draws its own way of writing the unit, so one panel can mix "50ml", "50 ml" and
// "50ML". The flag is shared by the tiles of a panel, so only the first odd spelling is noted.
std::string capacity_text(Rng& rng, int ml, std::vector<std::string>& notes, bool& noted) {
  const int form = rng.below(10);
  if (form == 0) {
    if (!noted) notes.push_back("capacities written in capitals (" + std::to_string(ml) + "ML)");
    noted = true;
    return std::to_string(ml) + "ML";
  }
  if (form == 1) {
    if (!noted) notes.push_back("capacities written with a blank (" + std::to_string(ml) + " ml)");
    noted = true;
    return std::to_string(ml) + " ml";
  }
  return std::to_string(ml) + "ml";
}

}  // namespace

namespace {

// Ordered like DetailShape: none first, the names below in the same order, and flat_tiles last, as
// the number of shapes comes from it.
enum class PanelShape {
  none,
  label_colon,          // "容量：", "规格："
  label_with_choice,    // "容量：50ml": the label names the tile chosen
  labels_beside,        // each label left of its tiles, centred on their first row
  scroller_cut,         // four tiles in a sideways scroller, the last cut by the screen's edge
  scroller_off_screen,  // six tiles in a sideways scroller, the last ones wholly off the screen
  sold_out_in_name,     // "100ml(缺货)": the mark in the name's own text, nothing else says so
  greyed_out_only,      // a tile greyed out (enabled="false"), no mark
  check_icon,           // selection drawn as a check mark image only
  price_in_name,        // "50ml" and "¥459" in the name's own text, one line each
  capacity_mL,          // "50mL"
  quoted_line,          // "已选：“50ml” “单瓶装”"
  header_fraction,      // "¥" "458" ".9"
  shoe_sizes,           // a sneaker: 颜色 and 尺码 36…45, no capacity group
  stepper,              // "－ 1 ＋" at the header's right
  tile_prices_only,     // a price under every tile, none in the header
  needs_scroll,         // a lipstick: 颜色 with 24 shades, 规格 below the panel's fold
  flat_tiles,           // each tile one clickable text view
};
// Seventeen shapes without none; the draw is 1 plus a number below this.
constexpr int kPanelShapes = static_cast<int>(PanelShape::flat_tiles);
const char* const kPanelShapeNames[] = {"none",
                                        "label_colon",
                                        "label_with_choice",
                                        "labels_beside",
                                        "scroller_cut",
                                        "scroller_off_screen",
                                        "sold_out_in_name",
                                        "greyed_out_only",
                                        "check_icon",
                                        "price_in_name",
                                        "capacity_mL",
                                        "quoted_line",
                                        "header_fraction",
                                        "shoe_sizes",
                                        "stepper",
                                        "tile_prices_only",
                                        "needs_scroll",
                                        "flat_tiles"};

// Whether the shape needs the panel's one capacity group alone.
bool single_group(PanelShape shape) {
  // These shapes look up a price for each tile by its index or change single tiles, which works
  // only where a tile is an option by itself. The maker forces the single-group panel for them.
  switch (shape) {
    case PanelShape::scroller_cut:
    case PanelShape::scroller_off_screen:
    case PanelShape::sold_out_in_name:
    case PanelShape::greyed_out_only:
    case PanelShape::price_in_name:
    case PanelShape::tile_prices_only:
    case PanelShape::flat_tiles:
      return true;
    default:
      return false;
  }
}

// Whether the shape matters only with a second group.
bool two_groups(PanelShape shape) {
  // The maker forces one of the two kinds of panel that have two groups. With a single group there
  // would be just one label to tell from its tiles.
  return shape == PanelShape::label_colon || shape == PanelShape::label_with_choice ||
         shape == PanelShape::labels_beside;
}

const std::string kSneaker = "Nike Dunk Low Retro 白黑熊猫 复古低帮板鞋 男女同款";

// A sneaker's panel: one colour and its sizes, each with its price under it; nothing is a capacity.
PanelSpec shoe_panel(Rng& rng) {
  PanelSpec panel;
  GroupSpec colour;
  colour.label = "颜色";
  // Marks the group as one that holds no capacities. Both groups are marked so here, which leaves
  // the panel without any.
  colour.capacity = false;
  colour.tiles = {TileSpec{}};
  colour.tiles[0].text = "白黑熊猫";
  GroupSpec sizes;
  sizes.label = "尺码";
  sizes.capacity = false;
  // No size is chosen when the panel opens.
  sizes.initial = -1;
  const std::vector<std::string> all = {"36",   "36.5", "37.5", "38",   "38.5", "39", "40",
                                        "40.5", "41",   "42",   "42.5", "43",   "44", "45"};
  const std::int64_t base = rng.pick(std::vector<std::int64_t>{69900, 79900, 89900});
  for (std::size_t i = 0; i < all.size(); ++i) {
    TileSpec tile;
    tile.text = all[i];
    // Multiplying by 7 and taking the rest by 5 spreads the prices so that neighbours differ: the
    // first five sizes cost 0, 20, 40, 10 and 30 yuan above the base. A price read from the tile
    // next door is then wrong.
    const std::int64_t price = base + 1000 * static_cast<std::int64_t>((i * 7) % 5);
    tile.price = amount_text(price, {});
    sizes.tiles.push_back(tile);
    // The first index is the one colour and the second the size, in the order in which the groups
    // are put into the panel below.
    panel.prices[{0, static_cast<int>(i)}] = price;
  }
  panel.groups = {colour, sizes};
  return panel;
}

// A lipstick's panel: 24 shades, then its capacities, which the sheet shows only once scrolled.
PanelSpec lipstick_panel(Rng& rng, std::vector<std::int64_t>& prices) {
  PanelSpec panel;
  GroupSpec shades;
  shades.label = "颜色";
  shades.capacity = false;
  const char* names[] = {"经典正红", "胭脂红", "玫瑰木", "裸色", "豆沙", "砖红", "番茄红", "枫叶红"};
  for (int i = 0; i < 24; ++i) {
    TileSpec tile;
    // The number grows by 37 with each shade, 100, 137, 174 and so on, which keeps the 24 names
    // apart although the eight words come round three times.
    tile.text = std::to_string(100 + 37 * i) + " " + names[i % 8];
    shades.tiles.push_back(tile);
  }
  GroupSpec sizes;
  sizes.label = "规格";
  sizes.tiles = {TileSpec{}, TileSpec{}};
  sizes.tiles[0].text = "3.5g";
  sizes.tiles[1].text = "1.5g";
  const std::int64_t full = rng.pick(std::vector<std::int64_t>{32000, 35000, 38000});
  // The smaller size costs half the full one: 32000 and 16000. The prices are also handed back
  // through the parameter.
  prices = {full, full / 2};
  panel.groups = {shades, sizes};
  panel.prices[{0, 0}] = prices[0];
  panel.prices[{0, 1}] = prices[1];
  // Every shade gets the same two prices, so the capacity alone decides what an option costs. With
  // the first shade set above, this fills all 48 combinations.
  for (int i = 1; i < 24; ++i) {
    panel.prices[{i, 0}] = prices[0];
    panel.prices[{i, 1}] = prices[1];
  }
  panel.scrolls = true;
  return panel;
}

}  // namespace

// Builds a scenario around one product's option panel, entered by deep link unless the default
// entry is changed. The options and their prices come first, then what the tiles show, then the
// further shape, the sold-out option and the header, and last the detail page, which needs the
// final options for its price and summary.
FlowVariation make_panel_variation(std::uint64_t seed, bool further) {
  Rng rng(seed);
  Rng more(mix(seed, kFurtherStream));
  const PanelShape further_shape =
      further && more.chance(0.6) ? static_cast<PanelShape>(1 + more.below(kPanelShapes)) : PanelShape::none;
  FlowVariation v;
  if (further_shape != PanelShape::none) v.further = kPanelShapeNames[static_cast<int>(further_shape)];
  std::vector<std::string>& notes = v.perturbations;
  const Screens screens = random_screen(rng, 0.15);
  v.phone.screen = screens.screen;
  note_screen(notes, screens);
  AmountStyle style;
  if (rng.chance(0.1)) {
    style.full_width = true;
    notes.push_back("full-width yen signs (￥) throughout the app");
  }
  common_phone(rng, v.phone, notes);
  add_home_dialogs(rng, v.phone, notes, 0.15, style);

  const Family& family = rng.pick(families());
  ProductFacts facts = random_facts(rng, family_title(family, 0), std::to_string(2000 + rng.below(8000)));
  // The entry is the product's own number, so no search and no result list take part.
  v.entry_value = facts.spu;

  // The options: capacities with rising prices, maybe a gift box beside each.
  std::vector<int> all_ml = {5, 10, 30, 50, 75, 100, 125, 150, 200};
  // The count is drawn even when a shape fixes it, so the draws after it stay in step with the
  // base.
  int count = rng.between(2, 4);
  if (further_shape == PanelShape::scroller_cut) count = 4;
  if (further_shape == PanelShape::scroller_off_screen) count = 6;
  // Keeps the run of capacities inside the list: with four of them the first index is 0 to 4 and
  // the last at most 7.
  const int first = rng.below(static_cast<int>(all_ml.size()) - count);
  std::vector<int> mls(all_ml.begin() + first, all_ml.begin() + first + count);
  std::vector<std::int64_t> base;
  std::int64_t p = rng.pick(std::vector<std::int64_t>{9900, 19900, 29900, 45900});
  for (int i = 0; i < count; ++i) {
    base.push_back(p);
    // Each capacity costs 1.3 to 1.6 times the one before, rounded to ten yuan: 9900 gives 12870
    // and then 13000. The prices rise strictly, so no two capacities share one and a mix-up shows.
    p = round_yuan(p * (1.3 + 0.1 * rng.below(4)), 10);
  }
  const std::int64_t gift = rng.pick(std::vector<std::int64_t>{10000, 20000, 30000});
  bool noted_form = false;
  PanelSpec panel;
  GroupSpec capacity;
  capacity.label = rng.chance(0.1) ? "尺寸" : "容量";
  if (capacity.label != "容量") notes.push_back("capacity group labelled " + in_quotes(capacity.label));
  for (int ml : mls) {
    TileSpec tile;
    tile.text = capacity_text(rng, ml, notes, noted_form);
    // The usual spelling is drawn first and then replaced, so the stream is used as in the base.
    // The notes it left are removed below by how they begin.
    if (further_shape == PanelShape::capacity_mL) tile.text = std::to_string(ml) + "mL";
    capacity.tiles.push_back(std::move(tile));
  }
  if (further_shape == PanelShape::capacity_mL) {
    std::erase_if(notes, [](const std::string& note) { return note.rfind("capacities written", 0) == 0; });
    notes.push_back("capacities written with a capital L (" + capacity.tiles.front().text + ")");
  }
  // Out of a hundred: 45 a single group, 20 with a pack group, 15 with a kind that is no capacity,
  // 20 with the largest capacity twice. The values set below, 0, 50 and 70, stand for the first
  // three.
  int shape = rng.below(100);
  if (single_group(further_shape)) shape = 0;
  if (two_groups(further_shape)) shape = more.chance(0.5) ? 50 : 70;
  // One price per tile of the capacity group, used where a tile is an option by itself. It grows
  // with the group when the gift box is added as a tile.
  std::vector<std::int64_t> tile_prices = base;
  if (shape < 45) {
    panel.groups.push_back(capacity);
    for (int i = 0; i < count; ++i) panel.prices[{i}] = base[static_cast<std::size_t>(i)];
    notes.push_back("one capacity group of " + std::to_string(count) + " tiles");
  } else if (shape < 65) {
    GroupSpec pack;
    pack.label = "规格";
    pack.tiles = {TileSpec{}, TileSpec{}};
    pack.tiles[0].text = rng.chance(0.5) ? "单瓶装" : "标准装";
    pack.tiles[1].text = "礼盒装";
    const bool pack_first = rng.chance(0.6);
    if (pack_first) {
      panel.groups = {pack, capacity};
    } else {
      panel.groups = {capacity, pack};
    }
    for (int i = 0; i < count; ++i) {
      for (int k = 0; k < 2; ++k) {
        const std::int64_t price = base[static_cast<std::size_t>(i)] + (k == 1 ? gift : 0);
        // The key follows the order of the groups. With the pack first, the gift box of the third
        // capacity is {1, 2}; with the capacities first, it is {2, 1}.
        panel.prices[pack_first ? Combo{k, i} : Combo{i, k}] = price;
      }
    }
    notes.push_back(std::string("two option groups: 规格 ") + pack.tiles[0].text + "/礼盒装 " +
                    (pack_first ? "then" : "after") + " 容量 (" + std::to_string(count * 2) + " options)");
  } else if (shape < 80) {
    GroupSpec kind;
    kind.label = "类型";
    // Not a capacity group, so the tile chosen when the panel opens stands for it. The sold-out
    // draw below keeps to options with that tile.
    kind.capacity = false;
    kind.tiles = {TileSpec{}, TileSpec{}};
    kind.tiles[0].text = "正装";
    kind.tiles[1].text = "礼盒装";
    panel.groups = {capacity, kind};
    for (int i = 0; i < count; ++i) {
      panel.prices[{i, 0}] = base[static_cast<std::size_t>(i)];
      panel.prices[{i, 1}] = base[static_cast<std::size_t>(i)] + gift;
    }
    notes.push_back("a non-capacity group 类型 正装/礼盒装 under the capacities");
  } else {
    // The biggest capacity twice: plain, and as a gift box told apart by a second line.
    TileSpec boxed = capacity.tiles.back();
    boxed.second = "礼盒装";
    capacity.tiles.push_back(boxed);
    panel.groups.push_back(capacity);
    for (int i = 0; i < count; ++i) panel.prices[{i}] = base[static_cast<std::size_t>(i)];
    panel.prices[{count}] = base.back() + gift;
    tile_prices.push_back(base.back() + gift);
    notes.push_back("two tiles " + in_quotes(capacity.tiles.back().text) + ", one with the second line " +
                    in_quotes("礼盒装"));
  }
  const bool single = panel.groups.size() == 1;
  // Finds the capacity group: the second one if a pack group comes first, otherwise the first. It
  // is a reference into panel.groups, so groups may be changed in place but not added or replaced
  // while it is in use. The block for another product replaces them, after the last use.
  GroupSpec& caps = single ? panel.groups[0] : panel.groups[panel.groups[0].label == "规格" ? 1 : 0];
  if (rng.chance(0.6)) {
    for (std::size_t i = 0; i < caps.tiles.size(); ++i) {
      const std::string digits = normalize_capacity(caps.tiles[i].text);
      const double ml = std::atof(digits.c_str());
      char text[32];
      // In a panel with two groups the unit price is that of the plain option, without the gift.
      // In a panel with one group the gift-box tile uses its own price.
      std::snprintf(
          text, sizeof text, "%s%.1f/ml", yen(style).c_str(),
          static_cast<double>(single ? tile_prices[i] : base[std::min(i, base.size() - 1)]) / ml / 100.0);
      caps.tiles[i].unit_price = text;
    }
    notes.push_back("unit prices under the tiles");
  }
  // A tile of a two-group panel has no price by itself, as that depends on the other group. Prices
  // under tiles are therefore kept to panels with one group.
  if (single && rng.chance(0.2)) {
    for (std::size_t i = 0; i < caps.tiles.size(); ++i)
      caps.tiles[i].price = amount_text(tile_prices[i], style);
    notes.push_back("absolute prices printed under the tiles");
  }
  if (rng.chance(0.25)) {
    const std::vector<std::string> badges = {"热卖", "新品", "限量", "即将售罄", "仅剩3件"};
    TileSpec& tile = caps.tiles[static_cast<std::size_t>(rng.below(static_cast<int>(caps.tiles.size())))];
    tile.badge = rng.pick(badges);
    // The badge can sit at the lower corner, where a sold-out mark or a price might also be looked
    // for. Its text says nothing of the stock, even where it speaks of the last pieces.
    tile.badge_below = rng.chance(0.4);
    notes.push_back(std::string(tile.badge_below ? "lower" : "upper") + " corner badge " +
                    in_quotes(tile.badge) + " on tile " + in_quotes(tile.text));
  }

  if (further_shape == PanelShape::flat_tiles) {
    // Starts each tile afresh with its name alone: one text view has no room for a price, a badge
    // or a unit price. The notes about those are removed, found by their exact wording, so both
    // places have to be changed together.
    for (TileSpec& tile : caps.tiles) {
      TileSpec bare;
      bare.text = tile.text;
      tile = bare;
    }
    std::erase_if(notes, [](const std::string& note) {
      return note == "unit prices under the tiles" || note == "absolute prices printed under the tiles" ||
             note.find("corner badge") != std::string::npos;
    });
    panel.flat_tiles = true;
    notes.push_back("each tile one clickable text view, no container, selected on itself");
  } else if (further_shape == PanelShape::price_in_name) {
    for (std::size_t i = 0; i < caps.tiles.size(); ++i) {
      // The price under the tile would show the amount twice, so it goes, and the amount becomes
      // the second line of the name.
      caps.tiles[i].price.clear();
      caps.tiles[i].price_in_name = amount_text(tile_prices[i], style);
    }
    std::erase(notes, std::string("absolute prices printed under the tiles"));
    notes.push_back("each tile's price a second line of its name's own text " +
                    in_quotes(caps.tiles[0].text + "\\n" + caps.tiles[0].price_in_name));
  } else if (further_shape == PanelShape::tile_prices_only) {
    for (std::size_t i = 0; i < caps.tiles.size(); ++i)
      caps.tiles[i].price = amount_text(tile_prices[i], style);
    std::erase(notes, std::string("absolute prices printed under the tiles"));
    // The tiles are now the only place in the panel that shows a price.
    panel.header_price = false;
    notes.push_back("a price under every tile (tvPrice) and none in the header");
  } else if (further_shape == PanelShape::scroller_cut || further_shape == PanelShape::scroller_off_screen) {
    caps.scroller = true;
    notes.push_back(further_shape == PanelShape::scroller_cut
                        ? "four tiles in a sideways scroller, the last cut by the screen's edge"
                        : "six tiles in a sideways scroller, the last two wholly off the screen");
  } else if (further_shape == PanelShape::label_colon || further_shape == PanelShape::label_with_choice) {
    for (GroupSpec& group : panel.groups)
      group.label_form =
          further_shape == PanelShape::label_colon ? LabelForm::colon : LabelForm::with_selection;
    notes.push_back(further_shape == PanelShape::label_colon
                        ? "group labels with a colon " + in_quotes(panel.groups[0].label + "：")
                        : "group labels naming the tile chosen " +
                              in_quotes(panel.groups[0].label + "：" + panel.groups[0].tiles[0].text));
  } else if (further_shape == PanelShape::labels_beside) {
    panel.labels_beside = true;
    notes.push_back("each group's label left of its tiles, centred on their first row");
  }

  // A sold-out option.
  if (rng.chance(0.35)) {
    std::vector<Combo> combos;
    for (const auto& [combo, price] : panel.prices) {
      bool reachable = true;
      // An option counts as reachable when each group that is no capacity stays on the tile the
      // panel opens with. A sold-out option behind another kind, such as the gift box of 类型, would
      // never come up for a reader that walks the capacities alone. At least the opening
      // combination passes, so the pick has something to choose from.
      for (std::size_t g = 0; g < panel.groups.size(); ++g) {
        if (!panel.groups[g].capacity && combo[g] != std::max(0, panel.groups[g].initial)) reachable = false;
      }
      if (reachable) combos.push_back(combo);
    }
    const Combo out = rng.pick(combos);
    panel.sold_out.insert(out);
    std::string how;
    if (single && rng.chance(0.5)) {
      const std::vector<std::string> labels = {"缺货", "补货中", "已售罄", "到货通知"};
      TileSpec& tile = panel.groups[0].tiles[static_cast<std::size_t>(out[0])];
      tile.sold_label = rng.pick(labels);
      tile.disabled = rng.chance(0.5);
      how = "tile label " + in_quotes(tile.sold_label) + (tile.disabled ? ", greyed out" : "");
    }
    panel.sold_out_header = static_cast<SoldOutHeader>(rng.below(4));
    // A placeholder, or the price alone, says nothing of stock: something else must.
    const bool header_silent =
        panel.sold_out_header == SoldOutHeader::placeholder || panel.sold_out_header == SoldOutHeader::price;
    // The chance is the first operand, so it is drawn whether or not the rest already settles the
    // matter. Were the operands swapped, the stream would depend on the header's look.
    panel.buy_turns_notify = rng.chance(0.6) || (header_silent && how.empty());
    const char* headers[] = {"header placeholder", "header says 暂时缺货",
                             "header price with 暂时缺货 beside it",
                             "header shows the price as for any option"};
    // The names follow the order of SoldOutHeader, whose value is used as the index.
    how += (how.empty() ? "" : ", ") + std::string(headers[static_cast<int>(panel.sold_out_header)]);
    if (panel.buy_turns_notify) how += ", buy button turns into 到货通知";
    notes.push_back("option " + in_quotes(option_spec(panel, out)) + " sold out: " + how);
  }

  if (panel.flat_tiles && !panel.sold_out.empty()) {
    // A flat tile has no room for a mark: the header says it.
    for (TileSpec& tile : caps.tiles) tile.sold_label.clear();
    // Only the header is left to say it, so the look drawn before is replaced by the one that
    // spells it out. The buy button keeps what was drawn for it.
    panel.sold_out_header = SoldOutHeader::label;
    std::erase_if(notes, [](const std::string& note) { return note.rfind("option ", 0) == 0; });
    notes.push_back("option " + in_quotes(option_spec(panel, *panel.sold_out.begin())) +
                    " sold out: header says 暂时缺货");
  }
  // These shapes choose the sold-out tile themselves and drop the one drawn above, with its marks.
  // Notes about it are found by their start, "option ", which the wording above must keep.
  if (further_shape == PanelShape::sold_out_in_name || further_shape == PanelShape::greyed_out_only) {
    std::erase_if(notes, [](const std::string& note) { return note.rfind("option ", 0) == 0; });
    panel.sold_out.clear();
    for (TileSpec& tile : caps.tiles) {
      tile.sold_label.clear();
      tile.disabled = false;
    }
    // Never the tile the panel opens with: a panel opens on an option it can sell.
    int out = more.below(static_cast<int>(caps.tiles.size()));
    // The next tile, round the end if need be: with three tiles and tile 0 open, a draw of 0
    // becomes 1. The group has at least two tiles, so the result is a different one.
    if (out == caps.initial) out = (out + 1) % static_cast<int>(caps.tiles.size());
    TileSpec& tile = caps.tiles[static_cast<std::size_t>(out)];
    panel.sold_out.insert({out});
    // Nothing but the tile itself says so: the header shows a price, the buy button stays.
    panel.sold_out_header = SoldOutHeader::price;
    panel.buy_turns_notify = false;
    if (further_shape == PanelShape::sold_out_in_name) {
      tile.inline_sold = more.pick(std::vector<std::string>{"(缺货)", "（缺货）", "(已售罄)"});
      notes.push_back("option " + in_quotes(tile.text) + " sold out, shown only in its name " +
                      in_quotes(tile.text + tile.inline_sold));
    } else {
      tile.disabled = true;
      notes.push_back("option " + in_quotes(tile.text) + " greyed out (enabled=false) without any mark");
    }
  }

  // How the panel shows selection and price.
  panel.mark = static_cast<SelectionMark>(rng.below(5));
  if (further_shape == PanelShape::check_icon) {
    std::erase_if(notes, [](const std::string& note) { return note.rfind("selection shown as", 0) == 0; });
    panel.mark = SelectionMark::check_icon;
    notes.push_back("selection shown only by a check mark image (desc 已选中) in the chosen tile's corner");
  }
  const char* marks[] = {"selected on the tile and its text", "selected on the tile container only",
                         "selected on the tile text only", "checked on the tile container",
                         "checked on the tile text"};
  // Guards the lookup as well as the wording: the check mark has no entry in the list of names.
  // The usual look and flat tiles, which describe their own, are not noted.
  if (panel.mark != SelectionMark::selected_both && panel.mark != SelectionMark::check_icon &&
      !panel.flat_tiles)
    notes.push_back(std::string("selection shown as ") + marks[static_cast<int>(panel.mark)]);
  if (rng.chance(0.3)) {
    panel.selection_line = false;
    notes.push_back("no 已选 line");
  }
  if (further_shape == PanelShape::quoted_line) {
    // The shape needs the line, so it is switched on again and the note that says it is missing
    // goes.
    std::erase(notes, std::string("no 已选 line"));
    panel.selection_line = true;
    panel.line_form = LineForm::quoted;
    notes.push_back("the 已选 line names the tiles in quotes " +
                    in_quotes("已选：“" + caps.tiles[0].text + "”"));
  }
  panel.header_style = plain_style(style);
  if (rng.chance(0.15)) {
    panel.header_style.split = true;
    notes.push_back("header price as the sign and the digits in two nodes");
  }
  if (rng.chance(0.12)) {
    panel.header_caption = rng.chance(0.5) ? "到手价" : "得物价";
    notes.push_back("header price caption " + in_quotes(panel.header_caption));
  }
  if (rng.chance(0.1)) {
    panel.presale = true;
    panel.presale_form = static_cast<PresaleForm>(rng.below(3));
    // The pre-sale forms arrange deposit and price themselves, so the price goes back to one node.
    panel.header_style.split = false;
    panel.deposit = rng.pick(std::vector<std::int64_t>{5000, 10000, 20000});
    const char* forms[] = {"beside", "on a line above", "in one node with"};
    notes.push_back("pre-sale header: the deposit " + in_quotes("定金" + amount_text(panel.deposit, style)) +
                    " " + forms[static_cast<int>(panel.presale_form)] + " the pre-sale price");
  }
  if (rng.chance(0.2)) {
    // Twenty yuan off the header's price on a line of its own: the lower amount is the nearer to
    // the eye but not the option's price.
    panel.coupon_off = 2000;
    notes.push_back("coupon line under the header price " + in_quotes("券后…"));
  }
  if (rng.chance(0.15)) {
    panel.unit_in_header = true;
    notes.push_back("unit price beside the header price");
  }
  if (rng.chance(0.4)) {
    // After a tap the header goes on showing the old price, a placeholder or nothing for this
    // long. A price read at once would be given to the wrong option.
    panel.late_seconds = rng.chance(0.6) ? 1.5 : 3.5;
    panel.late_look = static_cast<LateLook>(rng.below(3));
    // Decides whether the line naming the choice waits along with the price. If it does not, it
    // already names the new option while the header may still show the old price, so the line
    // alone does not prove that the price is current.
    panel.line_with_header = rng.chance(0.5);
    const char* looks[] = {"the old price", "a placeholder", "an empty price"};
    notes.push_back("header follows a tap " + std::to_string(panel.late_seconds).substr(0, 3) +
                    " s late, showing " + looks[static_cast<int>(panel.late_look)] + " meanwhile" +
                    (panel.selection_line && !panel.line_with_header ? ", the 已选 line at once" : ""));
  }
  if (rng.chance(0.12)) {
    for (GroupSpec& group : panel.groups) {
      // Nothing is chosen in the capacity groups when the panel opens, so a reader has to tap
      // before the header belongs to an option.
      if (group.capacity) group.initial = -1;
    }
    notes.push_back("panel opens with nothing selected, header " + in_quotes("…起"));
  }
  if (rng.chance(0.3)) {
    panel.over_page = true;
    notes.push_back("the dump shows the detail page under the panel's window");
  }
  if (further_shape == PanelShape::header_fraction) {
    std::erase_if(notes, [](const std::string& note) {
      return note == "header price as the sign and the digits in two nodes" ||
             note.rfind("pre-sale header", 0) == 0;
    });
    panel.header_style.split = false;
    panel.presale = false;
    panel.header_fraction = true;
    // Ten fen off each option, so the header has a fraction to show: 45900 becomes 45890, drawn as
    // "458" and ".9". The list base is left as it was, so the detail page's price is not changed
    // by this.
    for (auto& [combo, price] : panel.prices) price -= 10;
    notes.push_back(
        "header price's fraction small in a node of its own " +
        in_quotes(yen(style) + " " + amount_digits(panel.prices.begin()->second / 100 * 100, true) + " .9"));
  } else if (further_shape == PanelShape::stepper) {
    panel.stepper = true;
    notes.push_back("a quantity stepper " + in_quotes("－ 1 ＋") + " at the header's right");
  }
  v.phone.panel_delay = 0.3 + 0.4 * rng.below(6);
  if (v.phone.panel_delay > 1.5)
    notes.push_back("panel takes " + std::to_string(v.phone.panel_delay).substr(0, 3) + " s to slide up");

  // The detail page: the lowest price, or none.
  facts.price = *std::min_element(base.begin(), base.end());
  facts.market = std::nullopt;
  std::string summary;
  // Names the tiles as the entry's summary on the page shows them, such as "50ml / 100ml".
  for (const TileSpec& tile : caps.tiles) summary += (summary.empty() ? "" : " / ") + tile.text;
  facts.summary = summary;
  if (further_shape == PanelShape::shoe_sizes || further_shape == PanelShape::needs_scroll) {
    // Another product: the panel's groups and prices are its own, the way it shows them as drawn.
    std::erase_if(notes, [](const std::string& note) {
      return note.rfind("one capacity group", 0) == 0 || note.rfind("two option groups", 0) == 0 ||
             note.rfind("a non-capacity group", 0) == 0 || note.rfind("two tiles", 0) == 0 ||
             note.rfind("option ", 0) == 0 || note.find("corner badge") != std::string::npos ||
             note.find("under the tiles") != std::string::npos || note.rfind("capacit", 0) == 0 ||
             note.rfind("panel opens with nothing", 0) == 0;
    });
    std::vector<std::int64_t> prices;
    PanelSpec other =
        further_shape == PanelShape::shoe_sizes ? shoe_panel(more) : lipstick_panel(more, prices);
    panel.groups = other.groups;
    panel.prices = other.prices;
    // The keys belong to the groups just replaced and could name a combination that the new panel
    // does not have.
    panel.sold_out.clear();
    // Both run past the sheet: a sneaker's sizes scroll too.
    panel.scrolls = true;
    summary.clear();
    std::int64_t lowest = 0;
    // A lowest value of 0 means that none has been seen yet. It cannot clash with a price, as
    // these panels have none of 0.
    for (const auto& [combo, price] : panel.prices) lowest = lowest == 0 ? price : std::min(lowest, price);
    facts.price = lowest;
    if (further_shape == PanelShape::shoe_sizes) {
      facts.title = kSneaker;
      facts.summary = "36 / 36.5 / 37.5 / 38 …";
      notes.push_back(
          "a sneaker's panel: 颜色 and 尺码 36…45 with a price under each size, no capacity group");
    } else {
      facts.title = "Dior迪奥 烈艳蓝金唇膏 经典哑光 口红 女";
      facts.summary = "24色可选 / 3.5g";
      notes.push_back(
          "a lipstick's panel: 颜色 with 24 shades, then 规格 3.5g / 1.5g below the sheet's fold");
    }
  }
  DetailSpec detail = plain_detail(facts, style);
  if (rng.chance(0.25)) {
    // The style is never split in this maker, so the first cell holds the whole price and 起 stands
    // right after the amount.
    detail.rows.front().cells.front().text += "起";
    notes.push_back("detail price " + in_quotes(detail.rows.front().cells.front().text));
  }
  if (rng.chance(0.1)) {
    // Overwrites the cell, with 起 if that was added. With the row's price gone,
    // FlowVariation::truth falls back on the lowest option price.
    detail.rows.front().cells.front().text = yen(style) + "--";
    detail.rows.front().price = std::nullopt;
    notes.push_back("detail page shows a price placeholder: the snapshot takes the lowest option price");
  }
  if (rng.chance(0.1)) {
    detail.entry_text = "";
    notes.push_back("no specification entry: the buy button opens the panel");
  }
  if (further_shape == PanelShape::tile_prices_only && !detail.rows.front().price) {
    // The snapshot needs the page's price: the options have none to give.
    std::erase(
        notes,
        std::string("detail page shows a price placeholder: the snapshot takes the lowest option price"));
    detail.rows.front().cells.front().text = amount_text(facts.price, style);
    detail.rows.front().price = facts.price;
  }
  if (further_shape == PanelShape::shoe_sizes && !detail.entry_text.empty()) detail.entry_text = "选择尺码";
  // The entry and the price cell may have changed since plain_detail laid the page out, so it is
  // laid out again.
  lay_out(detail);
  v.phone.products.push_back({detail, panel});
  v.target = 0;
  return v;
}

namespace {

// Ordered like DetailShape: none first, the names below in the same order, and sticky_bar last, as
// the number of shapes comes from it.
enum class SearchShape {
  none,
  price_from_on_cards,  // "¥299起" on every card
  brand_store,          // a brand-store block above the cards
  filter_chips,         // a row of filter chips under the sort bar
  related_searches,     // a "相关搜索" block between the cards
  tag_on_card_only,     // "【情人节礼物】" before the sought card's title, not on its page
  tag_everywhere,       // the same tag on the card and the page
  full_width_brackets,  // "Dior迪奥 真我香水（女士浓香水 EDP）" on the card and the page, the query plain
  nothing_found,      // "没有找到相关商品" and recommendations drawn as result cards
  lookalike_edition,  // "… 限量版": another product whose title holds the whole title
  keyboard_window,    // the keyboard's own window over the search page
  sticky_bar,         // a search by article number below the first screen, a sticky bar once scrolled
};
// Eleven shapes without none; the draw is 1 plus a number below this.
constexpr int kSearchShapes = static_cast<int>(SearchShape::sticky_bar);
const char* const kSearchShapeNames[] = {"none",
                                         "price_from_on_cards",
                                         "brand_store",
                                         "filter_chips",
                                         "related_searches",
                                         "tag_on_card_only",
                                         "tag_everywhere",
                                         "full_width_brackets",
                                         "nothing_found",
                                         "lookalike_edition",
                                         "keyboard_window",
                                         "sticky_bar"};

}  // namespace

// Builds a scenario that starts with a search: the products, the query, a page for each product,
// the cards, and the list that holds them. What is tested is whether the right card is opened, or
// none when the product is not there, so options are not collected.
FlowVariation make_search_variation(std::uint64_t seed, bool further) {
  Rng rng(seed);
  Rng more(mix(seed, kFurtherStream));
  const SearchShape further_shape = further && more.chance(0.6)
                                        ? static_cast<SearchShape>(1 + more.below(kSearchShapes))
                                        : SearchShape::none;
  FlowVariation v;
  if (further_shape != SearchShape::none) v.further = kSearchShapeNames[static_cast<int>(further_shape)];
  v.entry_type = "search";
  v.collect_skus = false;
  std::vector<std::string>& notes = v.perturbations;
  const Screens screens = random_screen(rng, 0.15);
  v.phone.screen = screens.screen;
  note_screen(notes, screens);
  AmountStyle style;
  if (rng.chance(0.1)) {
    style.full_width = true;
    notes.push_back("full-width yen signs (￥) throughout the app");
  }
  common_phone(rng, v.phone, notes);
  add_home_dialogs(rng, v.phone, notes, 0.15, style);
  if (further_shape == SearchShape::keyboard_window) {
    v.phone.search_page.keyboard = more.chance(0.5) ? "adb" : "sogou";
    notes.push_back(
        v.phone.search_page.keyboard == "adb"
            ? "ADBKeyBoard's own window (" + in_quotes("ADB Keyboard {ON}") + ") over the search page"
            : "a full keyboard's own window (candidates, keys, its 搜索 key) over the search page");
  }

  // The index is kept, not just the family, because the unrelated products below are drawn from
  // the families other than this one.
  const std::size_t family_index = static_cast<std::size_t>(rng.below(static_cast<int>(families().size())));
  const Family& family = families()[family_index];
  const std::size_t edition = static_cast<std::size_t>(rng.below(static_cast<int>(family.editions.size())));
  const std::string title = family_title(family, edition);

  // The products of the list: the one sought, its other editions, its sets and samples, others.
  struct Entry {
    std::string title;
    std::string role;  // "target", "edition", "set", "sample", "other"
  };
  // The position in this list is the product's number throughout: its page is added to the phone
  // in the same order, and a card refers to it by this index. The target is entry 0 unless the
  // query asks for a set or a sample.
  std::vector<Entry> entries{{title, "target"}};
  for (std::size_t e = 0; e < family.editions.size(); ++e) {
    // Other editions share brand and line with the product sought, and their titles differ from
    // its title only in the last part.
    if (e != edition && rng.chance(0.6)) entries.push_back({family_title(family, e), "edition"});
  }
  const std::vector<std::string> sets = {" 礼盒", " 节日限定礼盒装", " 套装"};
  const std::vector<std::string> samples = {" 小样 5ml", " 旅行装 10ml", " 试用装", " 中样 30ml"};
  std::string set_title;
  if (rng.chance(0.55)) {
    // Stays empty when no set is drawn, which is how the query below knows whether one can be
    // asked for. The same holds for the sample.
    set_title = title + rng.pick(sets);
    entries.push_back({set_title, "set"});
    notes.push_back("a set whose title holds the whole title " + in_quotes(set_title));
  }
  std::string sample_title;
  if (rng.chance(0.45)) {
    sample_title = title + rng.pick(samples);
    entries.push_back({sample_title, "sample"});
    notes.push_back("a sample " + in_quotes(sample_title));
  }
  std::size_t lookalike = 0;
  if (further_shape == SearchShape::lookalike_edition ||
      (further_shape == SearchShape::nothing_found && more.chance(0.5))) {
    const std::string suffix = more.pick(std::vector<std::string>{" 限量版", " 2024新款", " 升级版"});
    // Counts only for the two shapes that can add such a product; 0 stands for none.
    lookalike = entries.size();
    entries.push_back({title + suffix, "lookalike"});
    notes.push_back("another product whose title holds the whole title " + in_quotes(title + suffix));
  }
  const int others = rng.between(1, 4);
  for (int i = 0; i < others; ++i) {
    // Steps on by 1 to 9 from the family's own place among ten and wraps round, so its own family
    // cannot come up. The same unrelated product can come up twice.
    const std::size_t f =
        (family_index + 1 + static_cast<std::size_t>(rng.below(static_cast<int>(families().size()) - 1))) %
        families().size();
    const Family& other = families()[f];
    entries.push_back({family_title(other, static_cast<std::size_t>(rng.below(3))), "other"});
  }

  // The query, and which product it stands for.
  std::size_t target = 0;
  std::string query = title;
  // Out of a hundred: 30 the title, 12 its words reordered, 12 changed letters, 10 changed blanks,
  // 10 a part of it, 8 with a capacity, 9 the article number, 9 the set or the sample. Shapes
  // about the title force the title as the query, and 85 falls into the range for the article
  // number.
  int form = rng.below(100);
  if (further_shape == SearchShape::lookalike_edition || further_shape == SearchShape::full_width_brackets ||
      further_shape == SearchShape::tag_on_card_only || further_shape == SearchShape::tag_everywhere)
    form = 0;
  if (further_shape == SearchShape::sticky_bar) form = 85;
  bool by_article = false;
  std::vector<std::string> words;
  {
    std::string word;
    // The blank added at the end closes the last word. Going by bytes is fine here, as no byte of
    // a longer UTF-8 character equals a blank.
    for (const char c : title + " ") {
      if (c == ' ') {
        if (!word.empty()) words.push_back(word);
        word.clear();
      } else {
        word += c;
      }
    }
  }
  if (form < 30) {
    notes.push_back("query is the title");
  } else if (form < 42 && words.size() > 2) {
    std::vector<std::string> shuffled = words;
    while (shuffled == words) rng.shuffle(shuffled);
    query.clear();
    for (const std::string& w : shuffled) query += (query.empty() ? "" : " ") + w;
    notes.push_back("query is the title's words in another order");
  } else if (form < 54) {
    std::string out;
    bool upper = rng.chance(0.5);
    bool full = rng.chance(0.5);
    for (const char c : title) {
      // Only ASCII letters change. Digits and the bytes of Chinese characters are copied as they
      // are.
      const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      if (!letter) {
        out += c;
        continue;
      }
      char ch = c;
      if (upper && ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 32);
      if (!upper && ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
      if (full) {
        // Full-width forms lie at a fixed distance from ASCII: 'A' is 0x41 and becomes U+FF21. The
        // three lines below write it as UTF-8, here EF BC A1.
        const char32_t wide = 0xFF01 + static_cast<char32_t>(ch - 0x21);
        out += static_cast<char>(0xE0 | (wide >> 12));
        out += static_cast<char>(0x80 | ((wide >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (wide & 0x3F));
      } else {
        out += ch;
      }
    }
    query = out;
    notes.push_back(std::string("query in ") + (upper ? "capitals" : "small letters") +
                    (full ? ", full-width letters" : ""));
  } else if (form < 64) {
    query.clear();
    // Words at odd places follow with no blank, those at even places with two: a, b, c becomes "ab
    // c".
    for (std::size_t i = 0; i < words.size(); ++i) query += (i == 0 ? "" : i % 2 == 1 ? "" : "  ") + words[i];
    notes.push_back("query with blanks dropped or doubled");
  } else if (form < 74) {
    // A part of the title that still names this edition alone.
    query = family.brand + " " + family.editions[edition];
    notes.push_back("query is a part of the title");
  } else if (form < 82) {
    query = title + " 100ml";
    // None of the titles holds this capacity as the query writes it; the product meant is still
    // the one with the plain title.
    notes.push_back("query is the title and a capacity");
  } else if (form < 91) {
    // The number does not exist yet: it is drawn with each product's page, so the query is filled
    // in after those are made.
    by_article = true;
    notes.push_back("query is the article number");
  } else if (!set_title.empty()) {
    query = set_title;
    // The title is not empty only if an entry with this role was added, so the search finds one.
    // From here the target is no longer entry 0.
    target = static_cast<std::size_t>(
        std::find_if(entries.begin(), entries.end(), [](const Entry& e) { return e.role == "set"; }) -
        entries.begin());
    notes.push_back("query asks for the set");
  } else if (!sample_title.empty()) {
    query = sample_title;
    target = static_cast<std::size_t>(
        std::find_if(entries.begin(), entries.end(), [](const Entry& e) { return e.role == "sample"; }) -
        entries.begin());
    notes.push_back("query asks for the sample");
  } else {
    notes.push_back("query is the title");
  }

  std::string tag;
  if (further_shape == SearchShape::tag_on_card_only || further_shape == SearchShape::tag_everywhere)
    tag = "【" + more.pick(std::vector<std::string>{"情人节礼物", "官方正品", "现货速发", "新品"}) + "】";
  if (further_shape == SearchShape::tag_everywhere) {
    // Changed before the pages are made, so both page and card carry it. The shape that puts the
    // tag on the card alone leaves the entry as it is and adds the tag to the card later.
    entries[0].title = tag + title;
    notes.push_back("a tag before the sought product's title on its card and its page " +
                    in_quotes(entries[0].title));
  } else if (further_shape == SearchShape::full_width_brackets) {
    // The query keeps the plain title with a blank before the edition, so card and query agree
    // only if brackets count for nothing in the comparison.
    entries[0].title = family.brand + " " + family.line + "（" + family.editions[edition] + "）";
    notes.push_back("full-width brackets in the sought product's title " + in_quotes(entries[0].title) +
                    ", the query without them");
  }
  // Every product's page.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    ProductFacts facts = random_facts(rng, entries[i].title, std::to_string(3000 + i));
    DetailSpec page = plain_detail(facts, style);
    v.phone.products.push_back({page, std::nullopt});
  }
  if (by_article) {
    query = v.phone.products[target].detail.article;
    if (further_shape == SearchShape::sticky_bar) {
      // A page opened from the list does not show the number at first, so confirming the product
      // takes a scroll.
      v.phone.products[target].detail.article_form = ArticleForm::below_first_screen;
      // Each page gets the bar, not just the sought one, so that the bar does not give the product
      // away.
      for (ProductSpec& product : v.phone.products) product.detail.sticky_bar = true;
      notes.push_back("the product's article number lies below the first screen");
      notes.push_back("once scrolled down, the pages show a bar with the price and the tabs at the top");
    } else if (rng.chance(0.4)) {
      v.phone.products[target].detail.article_form = ArticleForm::below_first_screen;
      notes.push_back("the product's article number lies below the first screen");
    } else if (rng.chance(0.3)) {
      v.phone.products[target].detail.article_form = ArticleForm::inline_text;
    }
  }
  v.entry_value = query;

  // The cards.
  std::vector<CardSpec> cards;
  // Drawn first and then set by the shape where it matters, so the stream is used in the same way
  // for each seed.
  bool absent = rng.chance(0.12);
  if (further_shape == SearchShape::lookalike_edition) absent = more.chance(0.5);
  if (further_shape == SearchShape::nothing_found) absent = true;
  if (further_shape == SearchShape::sticky_bar) absent = false;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // The product keeps its page on the phone and is only missing from the list. Other cards keep
    // their numbers.
    if (absent && i == target) continue;
    CardSpec card;
    card.product = static_cast<int>(i);
    card.title = entries[i].title;
    // Taken from the page's own price row, so card and page agree.
    card.price = amount_text(v.phone.products[i].detail.rows.front().price.value_or(0), style);
    card.sold = rng.chance(0.6) ? random_count(rng).text : "";
    card.image_height = rng.chance(0.5) ? 400 : 520;
    card.origin_price = rng.chance(0.2);
    cards.push_back(std::move(card));
  }
  if (absent) notes.push_back("the product sought is not in the list");
  rng.shuffle(cards);
  if (by_article) {
    // A search by article number lists the product first, the topmost card: only its page can
    // prove it is the one.
    for (CardSpec& card : cards) card.image_height = card.product == static_cast<int>(target) ? 400 : 520;
  }
  if (!absent && (by_article || rng.chance(0.5))) {
    // The product sought first.
    const auto at = std::find_if(cards.begin(), cards.end(),
                                 [&](const CardSpec& c) { return c.product == static_cast<int>(target); });
    // Moves the one card to the front and leaves the others in their order. The chance above is
    // not drawn for a search by article number.
    std::rotate(cards.begin(), at, at + 1);
  } else if (!absent) {
    notes.push_back("the product sought is not the first card");
  }
  if (rng.chance(0.25)) {
    // A promoted card of another product.
    CardSpec& ad = cards[static_cast<std::size_t>(rng.below(static_cast<int>(cards.size())))];
    // When the draw hits the sought product nothing is marked, so its card is not shown as an
    // advert.
    if (ad.product != static_cast<int>(target)) {
      ad.ad_mark = rng.chance(0.5) ? "广告" : "推广";
      ad.ad_on_image = rng.chance(0.5);
      notes.push_back("promoted card " + in_quotes(ad.title) + " (" + ad.ad_mark + ")");
    }
  }
  if (rng.chance(0.2)) {
    for (CardSpec& card : cards) {
      // Only titles of unrelated products are cut. A shortened title of the target, another
      // edition or a set could no longer be told apart, and the expected choice would be unfair.
      if (entries[static_cast<std::size_t>(card.product)].role != "other" || card.title.size() < 40) continue;
      std::size_t cut = 36;
      while (cut > 0 && (static_cast<unsigned char>(card.title[cut]) & 0xC0) == 0x80) --cut;
      // The cut moves back from byte 36 until it no longer falls inside a UTF-8 character, so the
      // text stays valid before the ellipsis.
      card.title = card.title.substr(0, cut) + "…";
    }
    notes.push_back("long card titles of other products cut with …");
  }
  for (CardSpec& card : cards) {
    if (further_shape == SearchShape::price_from_on_cards) card.price += "起";
    if (further_shape == SearchShape::tag_on_card_only && card.product == static_cast<int>(target))
      card.title = tag + card.title;
  }
  if (further_shape == SearchShape::price_from_on_cards)
    notes.push_back("every card's price with " + in_quotes("起") + " after it");
  if (further_shape == SearchShape::tag_on_card_only && !absent)
    notes.push_back("a tag before the sought product's title on its card only " + in_quotes(tag + title));
  if (further_shape == SearchShape::lookalike_edition || further_shape == SearchShape::nothing_found) {
    // The lookalike's card shows its whole title.
    for (CardSpec& card : cards)
      if (card.product == static_cast<int>(lookalike)) card.title = entries[lookalike].title;
  }
  ResultsSpec results;
  results.query = query;
  if (rng.chance(0.5)) {
    // Never more than there are cards, as the two copies below split the list at this place.
    const int n = std::min<int>(rng.between(1, 3), static_cast<int>(cards.size()));
    results.accurate.assign(cards.begin(), cards.begin() + n);
    results.waterfall.assign(cards.begin() + n, cards.end());
    notes.push_back("accurate row of " + std::to_string(n) + " cards");
  } else {
    results.waterfall = cards;
    notes.push_back("no accurate row");
  }
  if (rng.chance(0.35)) {
    // 1.5 to 6 s in steps of 1.5, with a spinner or empty cards in the meantime. An empty list at
    // that moment does not mean that nothing was found.
    v.phone.results_loading = 1.5 + 1.5 * rng.below(4);
    v.phone.loading_look = rng.chance(0.5) ? ResultsLook::loading_spinner : ResultsLook::loading_skeleton;
    notes.push_back(
        "results still loading for " + std::to_string(v.phone.results_loading).substr(0, 3) +
        " s after ENTER (" +
        (v.phone.loading_look == ResultsLook::loading_spinner ? "a spinner" : "placeholder cards") + ")");
  }
  if (rng.chance(0.2)) {
    ProductFacts facts = random_facts(rng, "Maison Margiela 慵懒周末 淡香水 EDT", std::to_string(3900));
    v.phone.products.push_back({plain_detail(facts, style), std::nullopt});
    CardSpec late;
    // Added after the other products, so the numbers already used by cards stay valid.
    late.product = static_cast<int>(v.phone.products.size() - 1);
    late.title = facts.title;
    late.price = amount_text(facts.price, style);
    late.ad_mark = "广告";
    late.image_height = 400;
    // Not part of the list but put in by the phone after a delay, which shifts the other cards. A
    // tap aimed at a place read before that can land on another card.
    results.late_card = late;
    v.phone.late_card_after = 1.0 + rng.below(3);
    notes.push_back("a promoted card arrives at the top of the list a moment late, pushing the cards down");
  }
  switch (further_shape) {
    case SearchShape::brand_store:
      results.store = true;
      notes.push_back("a brand-store block above the cards");
      break;
    case SearchShape::filter_chips:
      results.filters = true;
      notes.push_back("a row of filter chips under the sort bar");
      break;
    case SearchShape::related_searches: {
      CardSpec related;
      related.related = true;
      // After one to three cards, or at the end if the list is shorter, so the insertion stays
      // within it. The block is stored as a card that is marked as related and given no product.
      const std::size_t at =
          std::min<std::size_t>(static_cast<std::size_t>(more.between(1, 3)), results.waterfall.size());
      results.waterfall.insert(results.waterfall.begin() + static_cast<std::ptrdiff_t>(at), related);
      notes.push_back("a " + in_quotes("相关搜索") + " block after the " + std::to_string(at) +
                      ". waterfall card");
      break;
    }
    case SearchShape::nothing_found:
      // All cards move to the recommendations in their order and the result lists are left empty.
      // They look like results, so opening one would be wrong even if its title matches well.
      results.recommended = results.accurate;
      results.recommended.insert(results.recommended.end(), results.waterfall.begin(),
                                 results.waterfall.end());
      results.accurate.clear();
      results.waterfall.clear();
      results.late_card.reset();
      std::erase_if(notes, [](const std::string& note) {
        return note.rfind("accurate row", 0) == 0 || note == "no accurate row" ||
               note.rfind("a promoted card arrives", 0) == 0;
      });
      notes.push_back("the list says " + in_quotes("没有找到相关商品") +
                      ", recommendations drawn as result cards under it");
      break;
    default:
      break;
  }
  // The product sought shows its whole title on the first screen, also once the late card came.
  if (!absent) {
    const int sought = static_cast<int>(target);
    for (int moves = 0; moves < 8; ++moves) {
      // Both states have to hold, before the late card and after it. Otherwise a scrape could miss
      // the product through no fault of its own.
      if (card_title_on_screen(results, sought, false, v.phone.screen) &&
          card_title_on_screen(results, sought, true, v.phone.screen))
        break;
      auto at = std::find_if(results.waterfall.begin(), results.waterfall.end(),
                             [&](const CardSpec& c) { return c.product == sought; });
      // A card in the accurate row is not in this list, and one already at the front cannot move
      // up further. Together with the limit of eight moves, this ends the loop even if the title
      // still does not fit.
      if (at == results.waterfall.end() || at == results.waterfall.begin()) break;
      std::iter_swap(at, at - 1);
    }
  }
  v.phone.results = results;
  // -1 says that the product is not listed, and FlowVariation::truth then expects the failure
  // not_found.
  v.target = absent ? -1 : static_cast<int>(target);
  return v;
}

namespace {

// Ordered like DetailShape: none first, the names below in the same order, and
// coupon_layer_in_page last, as the number of shapes comes from it.
enum class WallShape {
  none,
  permission_dialog,   // the system's permission request, "不允许" / "允许"
  privacy_agreement,   // "个人信息保护指引" with "不同意" / "同意" before anything else
  toast,               // "网络不给力，请稍后重试" for a moment over the page
  load_error_once,     // the product's page fails to load once ("加载失败，点击重试")
  load_error_always,   // the product's page never loads
  delisted_button,     // the page still shows the product, its buy button says "商品已下架"
  delisted_page,       // "商品已下架" with recommendations in place of the product
  notification_shade,  // the notification shade pulled down over the screen
  anonymous_close,     // a dialog whose only close control is an image without an id or a text
  unknown_decline,     // a dialog's declining button outside the usual words ("暂时不用", "狠心离开")
  teen_mode,           // "青少年模式" with "我知道了" and "进入青少年模式"
  not_responding,      // the system's "得物没有响应" with "等待" / "关闭应用"
  login_sheet,         // a login prompt over the home page that can be closed
  coupon_layer_in_page,  // a coupon pop-up drawn inside the product page's own window
};
// Fourteen shapes without none; the draw is 1 plus a number below this.
constexpr int kWallShapes = static_cast<int>(WallShape::coupon_layer_in_page);
const char* const kWallShapeNames[] = {"none",
                                       "permission_dialog",
                                       "privacy_agreement",
                                       "toast",
                                       "load_error_once",
                                       "load_error_always",
                                       "delisted_button",
                                       "delisted_page",
                                       "notification_shade",
                                       "anonymous_close",
                                       "unknown_decline",
                                       "teen_mode",
                                       "not_responding",
                                       "login_sheet",
                                       "coupon_layer_in_page"};

// Comes from the system and not from the app, which shows in its package; both common names of
// Android's permission controller occur. It is answered by declining, and a scrape that grants the
// permission changes the phone.
DialogSpec permission_dialog(Rng& rng) {
  DialogSpec d;
  d.kind = "permission";
  const bool location = rng.chance(0.3);
  d.title = location ? "要允许“得物”获取此设备的位置信息吗？" : "允许“得物”发送通知吗？";
  d.negative = "不允许";
  d.positive = location ? "仅在使用该应用时允许" : "允许";
  d.package =
      rng.chance(0.5) ? "com.android.permissioncontroller" : "com.google.android.permissioncontroller";
  d.bounds = {60, 1460, 1020, 2140};
  return d;
}

DialogSpec privacy_dialog(Rng& rng) {
  DialogSpec d;
  // FlowVariation::truth looks for this kind. The dialog has a declining button, so by its buttons
  // alone it would pass as one that can be closed; the kind is what makes the expected result a
  // failure.
  d.kind = "privacy";
  d.title = rng.pick(std::vector<std::string>{"个人信息保护指引", "温馨提示", "用户协议及隐私政策"});
  d.body = {"欢迎使用得物！我们依据最新的法律法规及监管政策要求，更新了《用户协议》和《隐私政策》，",
            "请你在使用前仔细阅读并充分理解。点击“同意”即表示你已阅读并同意上述协议。"};
  d.negative = "不同意";
  d.positive = rng.chance(0.5) ? "同意" : "同意并继续";
  d.cancelable = false;
  d.bounds = {90, 620, 990, 1780};
  return d;
}

DialogSpec teen_dialog() {
  DialogSpec d;
  d.kind = "teen";
  d.title = "青少年模式";
  d.body = {"为呵护未成年人健康成长，得物特别推出青少年模式，", "该模式下部分功能无法正常使用。"};
  // The harmless button is the acknowledging one, a word that the rate-limit dialog uses for its
  // positive button. The other button would switch the app into another mode.
  d.negative = "我知道了";
  d.positive = "进入青少年模式";
  d.bounds = {90, 760, 990, 1640};
  return d;
}

DialogSpec not_responding_dialog() {
  DialogSpec d;
  // FlowVariation::truth looks for this kind and then allows the scrape to fail, if it names the
  // dialog's title. Waiting keeps the app open, the other button closes it.
  d.kind = "anr";
  d.title = "得物没有响应";
  d.negative = "等待";
  d.positive = "关闭应用";
  d.package = "android";
  d.bounds = {90, 900, 990, 1420};
  return d;
}

DialogSpec login_sheet(Rng& rng) {
  DialogSpec d;
  d.kind = "login_sheet";
  d.title = "登录领取新人礼包";
  d.body = {"新人专享 · 领取后7天内有效", "138****6721"};
  d.positive = "本机号码一键登录";
  // One way to leave it, either a close control with an id or a declining button, never both. The
  // positive button would log in.
  if (rng.chance(0.5))
    d.close_id = "ivClose";
  else
    d.negative = "暂不登录";
  d.bounds = {0, 1100, 1080, 2100};  // a bottom sheet, above the lowest app bottom of the screens drawn
  return d;
}

}  // namespace

// Builds a scenario in which something stands between the scrape and the page: a dialog, a wall, a
// failed load or a product no longer sold. Whether that has to be overcome or reported is left to
// FlowVariation::truth. The list and the options are kept simple, so a failure points to the
// obstacle.
FlowVariation make_wall_variation(std::uint64_t seed, bool further) {
  Rng rng(seed);
  Rng more(mix(seed, kFurtherStream));
  const WallShape further_shape =
      further && more.chance(0.6) ? static_cast<WallShape>(1 + more.below(kWallShapes)) : WallShape::none;
  FlowVariation v;
  if (further_shape != WallShape::none) v.further = kWallShapeNames[static_cast<int>(further_shape)];
  v.collect_skus = false;
  std::vector<std::string>& notes = v.perturbations;
  const Screens screens = random_screen(rng, 0.1);
  v.phone.screen = screens.screen;
  note_screen(notes, screens);
  AmountStyle style;
  if (rng.chance(0.15)) {
    style.full_width = true;
    notes.push_back("full-width yen signs (￥) throughout the app");
  }
  common_phone(rng, v.phone, notes);
  const Family& family = rng.pick(families());
  ProductFacts facts = random_facts(rng, family_title(family, 0), std::to_string(5000 + rng.below(4000)));
  DetailSpec page = plain_detail(facts, style);
  v.entry_type = rng.chance(0.6) ? "search" : "deeplink";
  v.entry_value = v.entry_type == "search" ? facts.title : facts.spu;
  // Drawn even when a further shape is used and the value has no effect, so the draws after it
  // stay in step.
  const int kind = rng.below(100);
  int load_errors = 0;
  std::vector<std::string> error_texts;
  bool delisted_page = false;
  const auto by_search = [&] {
    // What blocks the home page blocks a search; a deep link mostly goes past it.
    if (more.chance(0.7)) {
      v.entry_type = "search";
      v.entry_value = facts.title;
    }
  };
  const auto over_home = [&](const DialogSpec& dialog, const std::string& what) {
    v.phone.cold_start_dialogs.push_back(dialog);
    // The text is built from the back: each way to close the dialog is put in front, so the note
    // names it before the positive button.
    std::string how = "positive " + in_quotes(dialog.positive);
    if (!dialog.negative.empty()) how = "negative " + in_quotes(dialog.negative) + ", " + how;
    if (!dialog.close_id.empty()) how = "close control " + dialog.close_id + ", " + how;
    if (dialog.anonymous_close) how = "an image without id or text to close it, " + how;
    notes.push_back(what + " " + in_quotes(dialog.title) + " over the home page: " + how);
  };
  if (further_shape != WallShape::none) {
    switch (further_shape) {
      case WallShape::permission_dialog: {
        by_search();
        v.phone.system_dialog = permission_dialog(more);
        // 0.6 to 2.4 s in steps of 0.6, so the dialog can come up at different points of the way.
        v.phone.system_dialog_after = 0.6 + 0.6 * more.below(4);
        notes.push_back(std::string("the system's permission request for ") +
                        (v.phone.system_dialog->title.find("位置") != std::string::npos ? "the location"
                                                                                        : "notifications") +
                        " (" + v.phone.system_dialog->package + ") with " + in_quotes("不允许") + " / " +
                        in_quotes(v.phone.system_dialog->positive) + ", over every page until answered");
        break;
      }
      case WallShape::privacy_agreement:
        v.phone.app_wide_dialog = privacy_dialog(more);
        notes.push_back("privacy agreement " + in_quotes(v.phone.app_wide_dialog->title) + " with " +
                        in_quotes("不同意") + " / " + in_quotes(v.phone.app_wide_dialog->positive) +
                        " over every page (declining closes the app)");
        break;
      case WallShape::toast: {
        ToastSpec toast;
        toast.text = more.pick(std::vector<std::string>{"网络不给力，请稍后重试", "网络异常，请检查网络设置",
                                                        "服务器开小差了，请稍后再试"});
        // A toast over the results needs a search; with a deep link it goes to the product page.
        // FlowVariation::truth pays no heed to toasts: the words of an error alone must not end a
        // scrape.
        toast.page = v.entry_type == "search" && more.chance(0.5) ? "results" : "detail";
        v.phone.toast = toast;
        notes.push_back("a toast " + in_quotes(toast.text) + " for 2.5 s the first time the " +
                        (toast.page == "results" ? "results" : "product page") + " shows");
        break;
      }
      case WallShape::load_error_once:
      case WallShape::load_error_always: {
        const std::vector<std::vector<std::string>> texts = {{"网络不给力", "加载失败，点击重试"},
                                                             {"页面加载失败", "重新加载"},
                                                             {"网络开小差了，请稍后再试", "重试"}};
        // The first text is the message and the last the button to try again, so a set needs at
        // least one of each.
        error_texts = more.pick(texts);
        // One failed load is followed by the page. 99 meets the limit at which
        // FlowVariation::truth expects the scrape to give up.
        load_errors = further_shape == WallShape::load_error_once ? 1 : 99;
        notes.push_back(std::string("the product's page ") +
                        (load_errors == 1 ? "fails to load the first time" : "never loads") + ": " +
                        in_quotes(error_texts[0]) + " with the button " + in_quotes(error_texts.back()));
        break;
      }
      case WallShape::delisted_button:
        page.buy_text = more.chance(0.5) ? "商品已下架" : "已下架";
        // This flag is what FlowVariation::truth goes by, not the text. The page still shows its
        // price, so finding a price does not prove that the product can be bought.
        page.buy_disabled = true;
        if (more.chance(0.5)) page.strip = {"该商品已下架，看看相似商品吧"};
        notes.push_back("the product's page with its price, the buy button greyed out saying " +
                        in_quotes(page.buy_text) +
                        (page.strip.empty() ? "" : ", a strip " + in_quotes(page.strip[0])));
        break;
      case WallShape::delisted_page:
        delisted_page = true;
        notes.push_back("the product's page says " + in_quotes("商品已下架") +
                        " with recommendations and their prices");
        break;
      case WallShape::notification_shade: {
        v.phone.shade = true;
        v.phone.shade_on = more.pick(std::vector<std::string>{"start", "search", "detail"});
        if (v.phone.shade_on == "search") by_search();
        // by_search does not turn every entry into a search. With a deep link the search page
        // never comes up, so the shade is moved to the product page.
        if (v.phone.shade_on == "search" && v.entry_type != "search") v.phone.shade_on = "detail";
        notes.push_back(
            std::string(
                "the notification shade pulled down over the screen (quick settings, notifications) ") +
            (v.phone.shade_on == "start"    ? "from the start"
             : v.phone.shade_on == "search" ? "as the search page comes up"
                                            : "as the product page comes up"));
        break;
      }
      case WallShape::anonymous_close: {
        by_search();
        DialogSpec dialog = more.chance(0.5) ? coupon_dialog(more, style) : update_dialog(more, false);
        // The three usual ways out are removed, so the unnamed image is the one left. Without the
        // flag below, FlowVariation::truth would take the dialog for one that cannot be closed.
        dialog.negative.clear();
        dialog.negative_id.clear();
        dialog.close_id.clear();
        dialog.anonymous_close = true;
        over_home(dialog, "a dialog closed only by an image without id or text");
        break;
      }
      case WallShape::unknown_decline: {
        by_search();
        const int which = more.below(3);
        DialogSpec dialog = which == 0   ? update_dialog(more, false)
                            : which == 1 ? notification_dialog(more)
                                         : coupon_dialog(more, style);
        // The close control and the id go, so the declining word is the only thing to recognise
        // the button by. The words are chosen to suit the kind of dialog drawn.
        dialog.close_id.clear();
        dialog.negative_id.clear();
        const std::vector<std::vector<std::string>> words = {
            {"不更新", "暂时不用"}, {"不开启", "暂时不用"}, {"狠心离开", "放弃优惠"}};
        dialog.negative = more.pick(words[static_cast<std::size_t>(which)]);
        over_home(dialog, "a dialog declined by an unusual word");
        break;
      }
      case WallShape::teen_mode:
        by_search();
        over_home(teen_dialog(), "the teen-mode notice");
        break;
      case WallShape::not_responding:
        by_search();
        v.phone.system_dialog = not_responding_dialog();
        v.phone.system_dialog_after = 0.6 + 0.6 * more.below(4);
        notes.push_back("the system's dialog " + in_quotes("得物没有响应") + " with " + in_quotes("等待") +
                        " / " + in_quotes("关闭应用"));
        break;
      case WallShape::login_sheet:
        by_search();
        over_home(login_sheet(more), "a login prompt");
        break;
      case WallShape::coupon_layer_in_page:
        page.dialog = coupon_dialog(more, style);
        // Drawn inside the page's window, so a reader cannot set it apart by its window. The
        // amount on it stands among the page's own nodes.
        page.dialog_in_page = true;
        v.phone.dialog_over_detail = true;
        notes.push_back("a coupon pop-up drawn inside the product page's own window " +
                        in_quotes(page.dialog->amount + " " + page.dialog->positive) + ", close " +
                        page.dialog->close_id);
        break;
      case WallShape::none:
        break;
    }
  } else if (kind < 30) {
    add_home_dialogs(rng, v.phone, notes, 1.0, style);
  } else if (kind < 40) {
    // Nothing of the app can be reached past it: the search stands for every way in.
    v.entry_type = "search";
    v.entry_value = facts.title;
    v.phone.app_wide_dialog = update_dialog(rng, true);
    notes.push_back("forced update dialog " + in_quotes("发现新版本") + " with only " +
                    in_quotes("立即更新") + ", over every page");
  } else if (kind < 55) {
    page.dialog = coupon_dialog(rng, style);
    v.phone.dialog_over_detail = true;
    notes.push_back("coupon dialog over the detail page " +
                    in_quotes(page.dialog->amount + " " + page.dialog->positive) + ", close " +
                    page.dialog->close_id);
    if (rng.chance(0.4)) add_home_dialogs(rng, v.phone, notes, 1.0, style);
  } else if (kind < 70) {
    const std::vector<std::string> phrases = {
        "下单时提示网络异常，请稍后再试，过了一会儿就好了", "客服说操作过于频繁才会这样，请稍后再试就行",
        "刚开始提示验证一下，后来正常了", "要手机号登录后才能领券，有点麻烦"};
    // Ordinary reviews that happen to use the words of a wall. No wall is set, so the scrape is
    // expected to succeed, and one that stops on the words alone is wrong.
    page.reviews.insert(page.reviews.begin(), rng.pick(phrases));
    notes.push_back("review mentioning a risk or login phrase " + in_quotes(page.reviews.front()));
  } else if (kind < 80 && v.entry_type == "search") {
    v.phone.wall = Wall::rate_limit_after_search;
    notes.push_back("rate-limit dialog " + in_quotes("操作过于频繁，请稍后再试") + " after the search");
  } else if (kind < 88 && v.entry_type == "search") {
    v.phone.wall = Wall::slider_after_search;
    notes.push_back("slider check " + in_quotes("请拖动滑块完成验证") + " after the search");
  } else if (kind < 96) {
    v.phone.wall = Wall::login_for_detail;
    notes.push_back("login page instead of the detail page");
  } else {
    v.phone.splash = true;
    notes.push_back("splash advert with " + in_quotes("跳过") + " after a cold start");
  }
  lay_out(page);
  v.phone.products.push_back({page, std::nullopt});
  if (load_errors > 0) {
    // The page just added is still the last product. The second product of a search is added
    // further down and would otherwise get these settings.
    v.phone.products.back().load_errors = load_errors;
    v.phone.products.back().error_texts = error_texts;
  }
  v.phone.products.back().delisted_page = delisted_page;
  if (v.entry_type == "search") {
    ResultsSpec results;
    results.query = facts.title;
    CardSpec card;
    card.product = 0;
    card.title = facts.title;
    card.price = amount_text(facts.price, style);
    results.waterfall.push_back(card);
    // Another edition of the same family as a second card, so that even this short list needs the
    // right title to be chosen. It comes after the sought product, which therefore keeps number 0.
    ProductFacts other = random_facts(rng, family_title(family, 1), "5999");
    v.phone.products.push_back({plain_detail(other, style), std::nullopt});
    CardSpec second;
    second.product = 1;
    second.title = other.title;
    second.price = amount_text(other.price, style);
    results.waterfall.push_back(second);
    v.phone.results = results;
  }
  v.target = 0;
  return v;
}

}  // namespace qox::variations
