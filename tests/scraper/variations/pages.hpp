#pragma once
// The target app's pages drawn from parameters, as the app draws them: only the resource ids the
// target app's tables name (the search box, the search field, the result cards' titles and
// prices, the detail page's buy button and main image, the panel's sheet, close button, tile
// texts and tile prices, pop-up close controls); everything else is text, position and window.
// Each page knows the true value of every field it shows, by the reading rules the product's
// readers follow (docs/page-variations.md), so a test can hold any reading against it.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/support/json.hpp"
#include "scraper/variations/ui_tree.hpp"

namespace qox::variations {

// Reference bands (pixels of a 1080 x 2400 screen) the rules speak of.
inline constexpr int kDetailBandTop = 1150;
inline constexpr int kDetailBandBottom = 1400;
inline constexpr int kPanelBandTop = 800;
inline constexpr int kPanelBandBottom = 1000;

// ---- The screen ---------------------------------------------------------------------------------

enum class NavBar { buttons, gesture, none };

struct ScreenSpec {
  int width = 1080;
  int height = 2400;
  NavBar nav = NavBar::buttons;
  bool status_bar = false;

  double scale() const { return width / 1080.0; }
  // The screen's height in reference pixels (a taller screen shows more below).
  int ref_height() const;
  int nav_height() const;
  // Where the app's window ends, in reference pixels.
  int app_bottom() const { return ref_height() - nav_height(); }
  std::string describe() const;
};

// The system windows a dump ends with on this screen.
std::vector<Ui> system_windows(const ScreenSpec& screen);

// ---- Amounts ------------------------------------------------------------------------------------

struct AmountStyle {
  bool full_width = false;  // "￥309", the full-width sign
  bool spaced = false;      // "¥ 309"
  bool thousands = true;    // "¥1,299" (else "¥1299")
  bool split = false;       // the sign and the digits in two nodes side by side
};
// The digits of an amount: "309", "1,299", "12.5".
std::string amount_digits(std::int64_t fen, bool thousands);
// The amount as one text: "¥309", "￥1,299", "¥ 12.5".
std::string amount_text(std::int64_t fen, const AmountStyle& style);
std::string yen(const AmountStyle& style);

// ---- Dialogs ------------------------------------------------------------------------------------

// A dialog in its own window.
struct DialogSpec {
  std::string kind;  // "update", "notification", "coupon", "forced_update", "rate_limit", ...
  std::string title;
  std::vector<std::string> body;
  std::string amount;       // a big amount inside it ("¥100")
  std::string negative;     // "暂不更新"; "" for none
  std::string negative_id;  // the negative button's id ("tvCancel"), "" for none
  std::string positive;     // "立即更新"; "" for none
  std::string close_id;     // an image close control ("closeIcon", "ivClose", …); "" for none
  bool cancelable = true;   // BACK closes it
  Rect bounds{90, 700, 990, 1680};
  std::string package = kAppPackage;  // the system's dialogs are another package's windows
  bool anonymous_close = false;       // the close control is an image without an id or a description
};
// Its window: negative button's action "dialog_negative", positive "dialog_positive", close
// control "dialog_close".
Ui draw_dialog(const DialogSpec& dialog);

// ---- The detail page ----------------------------------------------------------------------------

struct Cell {
  std::string text;
  int font = 40;         // height of the node
  bool right = false;    // laid against the right edge
  int gap = 18;          // space before it
  int top = -1;          // the node's top below the row's top; -1: centred on the row
  bool as_desc = false;  // the text in the node's content description, its text empty
};

enum class RowKind {
  main_price,       // the price to pay, with its caption, a strike-through market price, a count
  presale,          // "定金¥100" beside "预售价¥1,099"
  sold_out_place,   // the main price's place says sold out
  coupon_headline,  // "券后 ¥1,199" with a strike-through amount beside it, and no price
  future_strip,     // a coming sale's price
  coupon_line,      // an amount after a coupon
  other_price,      // "会员价 ¥289"
  instalment,       // "分期 低至¥103/期"
  unit_price,       // "折合¥6.18/ml"
  release_price,    // "发售价 ¥399" on a row of its own
  sold_count,       // a sold-count phrase on a line of its own
  other_count,      // "999+人想要"
  ranking,          // "销量榜 第3名"
  countdown,        // "距结束 02:13:45"
  sold_out_label,   // "暂时缺货"
  promotion_text,   // "领券 满1000减50 | 24期免息"
  service,          // "正品保障 · 极速发货 · 7天无理由退货"
  brand,            // a short brand chip
  price_range,      // "¥309-¥459": the range of the options' prices, no single price
  shortage_note,    // "部分尺码缺货": some options sold out, not the product
};

struct Row {
  RowKind kind = RowKind::main_price;
  std::vector<Cell> cells;
  int height = 56;
  int y = 0;  // top edge, set by lay_out
  // What the row means.
  bool price_row = false;  // holds the amount captioned as the price (or that amount's place)
  std::optional<std::int64_t> price;
  std::optional<std::int64_t> market;
  std::optional<std::int64_t> sold;
  bool sold_out = false;
};

enum class ArticleForm { none, inline_text, neighbour, below_first_screen };

struct RecCard {
  std::string title;
  std::string price;
};

// A second product block on the page: a bundle offer ("搭配购") with its own title, price and count.
struct BundleSpec {
  std::string heading = "搭配购";
  std::string saving;  // "省¥200"
  std::string title;
  std::string price;  // "搭配价¥1,099"
  std::string count;  // "已售1,024"
};

struct DetailSpec {
  std::string spu = "1001";
  int image_bottom = 1080;
  std::vector<std::string> strip;  // a strip just under the main image (coupons, notices)
  int rows_top = 1160;
  std::vector<Row> rows;   // the price area, top to bottom
  std::string title_text;  // the title as drawn (a fold marker "·+" may end it)
  std::string title;       // the title it stands for
  int title_height = 104;
  std::string title_second;  // the title's second line in a node of its own under the first ("": none)
  bool title_first = false;  // the title drawn above the price rows
  std::vector<Row> lines;    // lines between the title and the article number (counts, chips)
  ArticleForm article_form = ArticleForm::neighbour;
  std::string article;
  std::string article_key = "货号";
  std::string article_separator = "：";
  std::string entry_text = "选择规格";  // "" for a page without options
  std::string entry_summary = "30ml / 50ml / 100ml";
  std::vector<std::string> service{"正品保障 · 先鉴别 后发货 · 7天无理由退货"};
  std::string review_heading = "评价(2.3万)";
  std::vector<std::string> reviews{"香味很高级，留香时间久，包装精美送人很合适"};
  std::string rec_heading = "相似推荐";  // "" for none
  std::vector<RecCard> rec_cards;
  std::string buy_text = "立即购买";
  bool buy_text_on_button = false;   // the text on the buyButton node itself, not on a child
  bool buy_disabled = false;         // the buy button greyed out (a delisted product)
  std::optional<DialogSpec> dialog;  // a dialog in its own window over the page
  bool dialog_alone = false;         // the dump shows the dialog's window without the page under it
  bool dialog_in_page = false;       // the dialog drawn as a layer inside the page's own window
  bool tabs = false;                 // the toolbar shows the tabs 商品 / 评价 / 详情 / 推荐
  bool video = false;                // the main picture's place holds a video player
  bool sticky_bar = false;           // once scrolled down, a bar with the price and the tabs at the top
  std::optional<BundleSpec> bundle;  // a bundle offer between the article number and the entry

  // Set by lay_out.
  int title_y = 0;
  int info_bottom = 0;  // where the rows, the title and the lines end
};

// Places the rows, the title and the lines one under the other from rows_top.
void lay_out(DetailSpec& page);

// The page's window scrolled by `scroll` reference pixels (the main image leaves first).
// Actions: the specification entry and the buy button "open_panel" ("notify" when the button
// says 到货通知), the back button "back".
Ui draw_detail_page(const DetailSpec& page, const ScreenSpec& screen, int scroll = 0);
// The page with its dialog (when it has one) and the system windows.
std::vector<Ui> draw_detail(const DetailSpec& page, const ScreenSpec& screen, int scroll = 0,
                            bool with_dialog = true);
// How far the page scrolls at most.
int max_scroll(const DetailSpec& page, const ScreenSpec& screen);

struct DetailTruth {
  std::string title;
  std::optional<std::string> article_number;
  std::optional<std::int64_t> price;
  std::optional<std::int64_t> market_price;
  std::optional<std::int64_t> sold_count;
  std::string stock_status = "unknown";
};
// The truth of what the page shows. `reachable`: the article number below the first screen counts
// (a flow that scrolls can read it); a reader of the first screen's dump cannot. A dump of a
// dialog's window alone shows no page: no value at all.
DetailTruth detail_truth(const DetailSpec& page, bool reachable = false);
Json truth_json(const DetailTruth& truth);

// ---- The specification panel --------------------------------------------------------------------

struct TileSpec {
  std::string text;           // the tile's tvName
  std::string second;         // a second line inside the tile ("礼盒装")
  std::string badge;          // a corner badge ("热卖", "仅剩3件")
  bool badge_below = false;   // the badge in the tile's lower corner (else over its upper corner)
  std::string sold_label;     // a sold-out text inside the tile ("缺货")
  bool disabled = false;      // greyed out: a tap does nothing
  std::string unit_price;     // tvMlPrice under the text ("¥9.2/ml")
  std::string price;          // tvPrice under the text ("¥459")
  std::string inline_sold;    // a sold-out mark written into the name's own text ("(缺货)")
  std::string price_in_name;  // the tile's price as a second line of the name's own text ("¥459")
};

// How a group's label is written: "容量", "容量：", or with the tile chosen ("容量：50ml").
enum class LabelForm { plain, colon, with_selection };

struct GroupSpec {
  std::string label;
  bool capacity = true;  // a capacity group (容量, 规格, 尺寸): its tiles make the options
  std::vector<TileSpec> tiles;
  int initial = 0;  // the tile selected as the panel opens; -1 for none
  LabelForm label_form = LabelForm::plain;
  bool scroller = false;  // the tiles in one row that scrolls sideways, the last ones off the screen
};

enum class SelectionMark {
  selected_both,
  selected_container,
  selected_text,
  checked_container,
  checked_text,
  check_icon,  // no attribute at all: a check mark image in the chosen tile's corner
};
// How the "已选" line names the tiles: "已选：50ml 单瓶装", or each in quotes ("已选：“50ml” “单瓶装”").
enum class LineForm { plain, quoted };
// What the header shows for a sold-out option: a placeholder, a sold-out label in the price's place,
// the price with the label beside it, or the price alone (then only the buy button or the tile
// says sold out).
enum class SoldOutHeader { placeholder, label, price_and_label, price };
enum class LateLook { old_price, placeholder, blank };

// Where a pre-sale header's deposit stands: beside the pre-sale price, on a line above it, or in
// one node with it ("定金¥100 / 预售价¥1,099").
enum class PresaleForm { beside, above, one_node };

using Combo = std::vector<int>;  // a tile index per group

struct PanelSpec {
  std::vector<GroupSpec> groups;
  std::map<Combo, std::int64_t> prices;  // the header's price for each combination
  std::set<Combo> sold_out;
  SelectionMark mark = SelectionMark::selected_both;
  bool selection_line = true;  // "已选：…"
  AmountStyle header_style;
  std::string header_caption;  // a caption node before the header price ("到手价")
  bool presale = false;        // "定金¥100" with "预售价¥…"
  PresaleForm presale_form = PresaleForm::beside;
  std::int64_t deposit = 10000;
  std::optional<std::int64_t> coupon_off;  // a "券后¥…" line this much under the price
  bool unit_in_header = false;             // "折合¥9.2/ml" beside the price
  SoldOutHeader sold_out_header = SoldOutHeader::placeholder;
  bool buy_turns_notify = true;  // the buy button says 到货通知 for a sold-out option
  std::string initial_header;    // what the header shows while nothing is selected ("¥309起")
  double late_seconds = 0;       // the header follows a tap this late
  LateLook late_look = LateLook::old_price;
  bool line_with_header = true;  // the "已选" line follows the header (else the tap at once)
  bool over_page = false;        // the dump also shows the detail page under the panel's window
  LineForm line_form = LineForm::plain;
  bool header_price = true;      // the header shows a price (else only the tiles' own prices show one)
  bool header_fraction = false;  // the header's fraction drawn smaller in a node of its own ("¥" "458" ".9")
  bool labels_beside = false;    // each group's label left of its tiles, centred on their first row
  bool flat_tiles = false;       // each tile one clickable text view, no container
  bool stepper = false;          // a quantity stepper "－ 1 ＋" at the header's right
  bool scrolls = false;  // the groups in a scroll view ending above the buy bar; the last may need a scroll
};

// What the panel shows: the tiles selected, and the combination the header is drawn for (it may
// lag behind the selection; -1 entries: nothing selected in that group).
struct PanelState {
  Combo selection;
  Combo shown;
  bool pending = false;       // a tap's header is on its way (drawn as the panel's late look says)
  int scroll_y = 0;           // how far the groups' scroll view is scrolled (PanelSpec::scrolls)
  std::vector<int> scroll_x;  // how far each scroller group is scrolled sideways
};
PanelState initial_state(const PanelSpec& panel);

// The panel's window: tiles "tile:G:I", the close button and the space above the sheet
// "close_panel", the buy button "buy" ("notify" when it says 到货通知).
Ui draw_panel(const PanelSpec& panel, const PanelState& state, const ScreenSpec& screen);
// A swipe from (x1, y1) to (x2, y2) (reference pixels) on the panel: the groups' scroll view or a
// scroller row moves, as far as its content reaches. False when nothing under it scrolls.
bool swipe_panel(const PanelSpec& panel, PanelState& state, const ScreenSpec& screen, int x1, int y1, int x2,
                 int y2);

struct OptionTruth {
  std::string spec;
  std::optional<std::int64_t> price;
  std::string stock_status;
  Combo combo;
};
// Every option the flow must quote: the product of the capacity groups' tiles, the other groups
// as the panel opened them.
std::vector<OptionTruth> panel_truth(const PanelSpec& panel);
// The spec an option is quoted under.
std::string option_spec(const PanelSpec& panel, const Combo& combo);
// "50ML" -> "50ml", "3.5 克" -> "3.5g".
std::string normalize_capacity(const std::string& text);
bool is_capacity_text(const std::string& text);
Json truth_json(const std::vector<OptionTruth>& options);

// ---- Home, search page, results -------------------------------------------------------------------

struct FeedCard {
  std::string title;
  std::string price;
};

struct HomeSpec {
  std::string hint = "搜索商品";
  std::vector<FeedCard> feed;
};
// Actions: the search box "search_box".
Ui draw_home(const HomeSpec& home, const ScreenSpec& screen);
// The splash advert of a cold start: "跳过" (action "skip").
Ui draw_splash(const ScreenSpec& screen, int seconds_left);

struct SearchPageSpec {
  bool focused = true;        // the field has the focus as the page opens
  std::string keyboard;       // the keyboard's own window while the field has the focus: "adb", "sogou", ""
  bool hint_as_text = false;  // an empty field reports its hint as its text
  std::string hint = "搜索商品";
  std::vector<std::string> history{"Dior 999", "香奈儿5号", "AJ1 芝加哥"};
  std::vector<std::string> hot{"1  新百伦 530", "2  始祖鸟 冲锋衣", "3  雅诗兰黛 小棕瓶"};
};
// Actions: the field "field", the search button "submit".
Ui draw_search_page(const SearchPageSpec& page, const std::string& typed, bool focused,
                    const ScreenSpec& screen);
// The keyboard's window over the search page: ADBKeyBoard's bar ("ADB Keyboard {ON}") or a full
// keyboard with its candidates and keys (its search key "submit").
Ui draw_keyboard(const std::string& keyboard, const ScreenSpec& screen);

struct CardSpec {
  int product = -1;     // the product the card opens (an index into the scenario's products)
  std::string title;    // as the card shows it
  std::string price;    // "¥309"
  std::string sold;     // "2.1万+人付款"
  std::string ad_mark;  // "广告", "推广"; "" for an ordinary card
  bool ad_on_image = false;
  bool origin_price = false;  // the price under tvOriginPrice
  int image_height = 400;
  bool related = false;  // no product: a "相关搜索" block of query chips in the waterfall
};

enum class ResultsLook { loading_spinner, loading_skeleton, ready };

struct ResultsSpec {
  std::string query;
  std::vector<CardSpec> accurate;     // the row of exact matches at the top
  std::vector<CardSpec> waterfall;    // two columns, each card under the column's last
  std::optional<CardSpec> late_card;  // a card that arrives at the top of the waterfall a moment late
  bool store = false;                 // a brand-store block above the cards
  bool filters = false;               // a row of filter chips under the sort bar
  std::vector<CardSpec> recommended;  // on a page that found nothing: cards under "为你推荐"
};
// Actions: a card "card:P" (P its product), the back button "back".
Ui draw_results(const ResultsSpec& results, ResultsLook look, bool late_card_shown, const ScreenSpec& screen);

// Whether the card of `product` shows its whole title on the first screen.
bool card_title_on_screen(const ResultsSpec& results, int product, bool late_card_shown,
                          const ScreenSpec& screen);

// A page that failed to load ("加载失败，点击重试"): its texts, and a retry button ("reload").
Ui draw_error_page(const std::vector<std::string>& texts, const ScreenSpec& screen);
// The page of a delisted product: "商品已下架" and recommendations with their prices.
Ui draw_delisted_page(const DetailSpec& page, const ScreenSpec& screen);
// The notification shade pulled down over the screen: quick settings and notifications (taps on
// them "shade_tile" and "shade_notification").
Ui draw_notification_shade(const ScreenSpec& screen);
// A toast near the bottom of the screen, in the app's own window.
Ui draw_toast(const std::string& text, const ScreenSpec& screen);

// A login page and a slider check, each a page of its own.
Ui draw_login_page(const ScreenSpec& screen);
Ui draw_slider_check(const ScreenSpec& screen);
// A page of another screen the app may lead to (the app store after "立即更新", the order page
// after a buy button); `title` names it.
Ui draw_other_page(const std::string& title, const std::string& package, const ScreenSpec& screen);

}  // namespace qox::variations
