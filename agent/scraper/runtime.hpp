#pragma once
// The scraper's knowledge of the target app (every resource id, screen text, screen band and
// fallback coordinate lives in the tables below and nowhere else) and the small operations the
// navigation flow runs between its steps: scaled sleeps, waits for a page, page predicates,
// login-wall and risk-control checks, and pop-up dismissal. Nothing here keeps state between
// calls; every operation works on dump files that the controller writes into the attempt folder.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/scraper/utils.hpp"

namespace qox::scraper {

class ADBController;

// A closed interval of y values, compared with a node's top edge.
struct Band {
  int top = 0;
  int bottom = 0;
  bool contains(int y) const { return top <= y && y <= bottom; }
  bool operator==(const Band&) const = default;
};

// ---- Target app ----------------------------------------------------------------------------
// Resource-id lists are tried in list order; a node has an id when its own id equals it or ends
// with it.

inline const std::string DEWU_PACKAGE = "com.shizhuang.duapp";

inline const std::vector<std::string> DEWU_HOME_SEARCH_RESOURCE_IDS = {"com.shizhuang.duapp:id/bgSearchView",
                                                                       "com.shizhuang.duapp:id/flSearchB"};
// Compared for equality with a node's value.
inline const std::vector<std::string> DEWU_HOME_SEARCH_TEXTS = {"搜索商品", "搜索得物"};
// Share of the search box's width, from its left edge, where the search entry is tapped.
inline constexpr double DEWU_HOME_SEARCH_TAP_RATIO = 0.35;
// Fixed search entry point when the home page shows no usable search box.
inline constexpr Point DEWU_SEARCH_ENTRY_FALLBACK{380, 189};
inline const std::vector<std::string> DEWU_SEARCH_INPUT_IDS = {"com.shizhuang.duapp:id/etSearch"};
inline const std::vector<std::string> DEWU_SEARCH_ACCURATE_TITLE_IDS = {
    "com.shizhuang.duapp:id/tvAccurateProductName"};
inline const std::vector<std::string> DEWU_SEARCH_ACCURATE_PRICE_IDS = {
    "com.shizhuang.duapp:id/tvAccurateProductPrice"};
inline const std::vector<std::string> DEWU_SEARCH_ITEM_PRICE_IDS = {
    "com.shizhuang.duapp:id/tvAccurateProductPrice", "com.shizhuang.duapp:id/tvPricePattern",
    "com.shizhuang.duapp:id/tvOriginPrice"};
inline const std::vector<std::string> DEWU_BUY_BUTTON_IDS = {"com.shizhuang.duapp:id/buyButton"};
inline const std::vector<std::string> DEWU_BUY_BUTTON_TEXTS = {"立即购买", "去购买"};
inline const std::vector<std::string> DEWU_DETAIL_SIZE_ENTRY_TEXTS = {"选择规格", "选择尺码"};
// Prefixes of a node's value, tried in list order.
inline const std::vector<std::string> DEWU_DETAIL_ARTICLE_NUMBER_KEYS = {"货号", "商品货号"};
inline constexpr Band DEWU_DETAIL_PRICE_BAND{1150, 1400};
inline const std::vector<std::string> DEWU_SKU_PANEL_IDS = {"com.shizhuang.duapp:id/ivOBClose",
                                                            "com.shizhuang.duapp:id/bottomSheetBehavior"};
inline const std::vector<std::string> DEWU_SKU_ITEM_IDS = {"com.shizhuang.duapp:id/tvName"};
inline const std::vector<std::string> DEWU_SKU_ML_PRICE_IDS = {"com.shizhuang.duapp:id/tvMlPrice"};
inline const std::vector<std::string> DEWU_SKU_PRICE_IDS = {"com.shizhuang.duapp:id/tvPrice"};
inline const std::vector<std::string> DEWU_SKU_CAPACITY_GROUPS = {"容量", "规格", "尺寸"};
inline const std::vector<std::string> DEWU_SKU_GROUP_LABELS = {"容量", "类型", "礼盒",
                                                               "规格", "尺寸", "颜色"};
inline constexpr Band DEWU_PANEL_PRICE_BAND{800, 1000};
inline const std::vector<std::string> DEWU_SOLD_COUNT_TEXTS = {"已售", "人付款", "销量"};
inline const std::vector<std::string> DEWU_OUT_OF_STOCK_TEXTS = {"暂时缺货", "缺货",     "已售罄",
                                                                 "无货",     "暂无报价", "补货中"};
inline const std::vector<std::string> DEWU_LOGIN_WALL_TEXTS = {"登录后查看", "立即登录", "一键登录",
                                                               "手机号登录"};
inline const std::vector<std::string> DEWU_RISK_CONTROL_TEXTS = {"操作过于频繁", "请稍后再试", "网络异常",
                                                                 "验证一下", "拖动滑块"};

// Declared for completeness; no step of a scrape reads these.
inline const std::vector<std::string> DEWU_SEARCH_ITEM_TITLE_IDS = {
    "com.shizhuang.duapp:id/tvAccurateProductName", "com.shizhuang.duapp:id/tvProductTitle"};
inline const std::vector<std::string> DEWU_DETAIL_TITLE_IDS = {};
inline const std::vector<std::string> DEWU_DETAIL_PRICE_IDS = {};
inline const std::vector<std::string> DEWU_DETAIL_ACTIVITY_KEYWORDS = {"ProductDetail"};

// The strike-through (market) price beside the main price: never the main price itself.
inline const std::vector<std::string> DEWU_DETAIL_MARKET_PRICE_IDS = {
    "com.shizhuang.duapp:id/tvOriginalPrice"};
// Words that label an amount as something other than the price to pay (node substring, in the
// amount's own value or in the label just left of it on its row): release price, market or
// original price, coupons, instalments.
inline const std::vector<std::string> DEWU_PRICE_OTHER_LABELS = {
    "发售价", "原价", "市场价", "划线价", "专柜价", "参考价", "指导价",
    "券",     "立减", "满减",   "免息",   "分期",   "月供",   "期"};
// Headings of the blocks of other products on the detail page (equality with a node's value, or
// its start); nothing at or below such a heading belongs to the product.
inline const std::vector<std::string> DEWU_RECOMMENDATION_HEADINGS = {"相似推荐", "猜你喜欢", "为你推荐",
                                                                      "看了又看", "推荐商品"};
// Promotional lines (coupon banners, instalment offers) that are never the product's title
// (node substring).
inline const std::vector<std::string> DEWU_PROMOTION_TEXTS = {"领券", "券后", "优惠券", "免息",
                                                              "分期", "满减", "立减",   "直降"};
// Start of the panel's line naming the selected specifications ("已选：50ml 正装").
inline const std::vector<std::string> DEWU_SKU_SELECTED_PREFIXES = {"已选"};

// Title ids of the ordinary (waterfall) cards of the results page.
inline const std::vector<std::string> DEWU_SEARCH_WATERFALL_TITLE_IDS = {
    "com.shizhuang.duapp:id/tvProductTitle"};
// The half-width yen sign that a rendered detail page shows beside its prices.
inline const std::string DEWU_DETAIL_PRICE_SIGN = "\u00a5";

// The screen size every band, fixed point and pixel distance of the target app is written for.
inline constexpr int DEWU_REFERENCE_SCREEN_WIDTH = 1080;
inline constexpr int DEWU_REFERENCE_SCREEN_HEIGHT = 2400;

// The phone's screen, and the tables' pixels drawn on it. The app lays its pages out in
// density-independent units and phones differ mainly in density, so a page drawn on a screen w
// pixels wide is the reference page scaled by w / 1080 on both axes (a taller screen shows more
// below, not a stretched page). All scaling of target-app pixels goes through here.
struct ScreenGeometry {
  int width = DEWU_REFERENCE_SCREEN_WIDTH;
  int height = DEWU_REFERENCE_SCREEN_HEIGHT;

  double scale() const;
  // A reference coordinate or distance on this screen, rounded to the nearest pixel.
  int length(int reference_pixels) const;
  Band band(Band reference) const { return {length(reference.top), length(reference.bottom)}; }
  Point point(Point reference) const { return {length(reference.x), length(reference.y)}; }
  bool operator==(const ScreenGeometry&) const = default;
};

// ---- Timing and pop-ups --------------------------------------------------------------------

inline constexpr double FAST_MODE_SCALE = 0.35;
inline constexpr double MIN_SLEEP_SECONDS = 0.15;
// Close controls of pop-ups, in priority order.
inline const std::vector<std::string> POPUP_CLOSE_RESOURCE_IDS = {
    "com.shizhuang.duapp:id/closeIcon", "com.shizhuang.duapp:id/tvNext",   "com.shizhuang.duapp:id/ivClose",
    "com.shizhuang.duapp:id/iv_close",  "com.shizhuang.duapp:id/btnClose", "com.shizhuang.duapp:id/tvCancel"};
// Close buttons by their text (equality).
inline const std::vector<std::string> POPUP_CLOSE_TEXTS = {
    "知道了", "我知道了", "关闭", "取消", "以后再说", "暂不", "残忍拒绝", "跳过", "下次再说"};
// Texts that mark a dump as showing a pop-up (raw substring).
inline const std::vector<std::string> POPUP_SIGNATURE_TEXTS = {"立即领取", "版本更新", "开启通知", "允许",
                                                               "去开启"};
inline constexpr int POPUP_MAX_NODES_WHEN_TEXTLESS = 12;
inline constexpr int OVERLAY_MAX_NODES = 25;

// Messages of the two blocked-page errors (LoginRequired, RiskControlTriggered in base.hpp).
inline const std::string LOGIN_REQUIRED_MESSAGE = "得物要求登录，请在设备上重新登录采集账号";
inline const std::string RISK_CONTROL_MESSAGE = "命中得物风控，需要降低采集频率或人工过验证";

// ---- Operations ----------------------------------------------------------------------------

// Sleeps through support::sleep_seconds; in fast mode max(MIN_SLEEP_SECONDS, seconds * FAST_MODE_SCALE).
void scaled_sleep(double seconds, bool fast_mode = false);

// Takes a dump path, answers whether the page it shows is the one waited for.
using PagePredicate = std::function<bool(const std::filesystem::path& ui_file)>;

struct WaitOptions {
  std::string name;  // dumps are "{name}_{attempt:02d}.xml"
  int attempts = 8;
  double interval = 1.2;  // seconds, scaled; slept after every failed attempt, the last one too
  bool fast_mode = false;
};

// Dumps the UI up to `attempts` times into output_dir/"{name}_NN.xml" until `predicate` holds;
// the predicate is not asked about a failed dump. Returns the satisfying dump, or nothing.
// Errors of dump_ui (a failed pull, a dump that is not UTF-8) pass through.
std::optional<std::filesystem::path> wait_for(ADBController& adb, const std::filesystem::path& output_dir,
                                              const PagePredicate& predicate, const WaitOptions& options);
// The same with the options spelled out (designated initializers that leave members out do not
// pass -Wextra): wait_for(adb, dir, dewu_home_ready, "home", 8, 1.2, fast_mode).
std::optional<std::filesystem::path> wait_for(ADBController& adb, const std::filesystem::path& output_dir,
                                              const PagePredicate& predicate, const std::string& name,
                                              int attempts = 8, double interval = 1.2,
                                              bool fast_mode = false);

// Page predicates; each reads the dump anew. DumpError on an unreadable dump.
bool dewu_home_ready(const std::filesystem::path& ui_file);
bool dewu_search_page_ready(const std::filesystem::path& ui_file);
// A buy button (id or text) and a node with bounds whose value holds the half-width "¥".
bool dewu_detail_page_ready(const std::filesystem::path& ui_file);
bool dewu_sku_panel_open(const std::filesystem::path& ui_file);

// Raw substring tests on the dump text.
bool login_wall_open(const std::filesystem::path& ui_file);
bool risk_control_triggered(const std::filesystem::path& ui_file);
// Throws LoginRequired (tested first), then RiskControlTriggered, with the messages above.
// A window (top-level node) that shows the product's buy button (id, or a value holding a buy
// text) and a price (half-width "¥" before a digit) is the product page, usable whatever else it says (a
// review may well say "请稍后再试"); then only the texts of the dump's other windows, the dialogs and toasts
// over the page, are tested. A dump without such a window is tested whole, as raw text.
void assert_page_usable(const std::filesystem::path& ui_file);

// The screen the phone draws the app on (the controller's `wm size`, asked once per scrape).
ScreenGeometry screen_geometry(ADBController& adb);

// The dump shows a window of its own: 1 to OVERLAY_MAX_NODES nodes with bounds.
bool _is_overlay_window(const std::filesystem::path& ui_file);
// Centre of the only clickable Button/TextView/ImageView of a text-free dump of at most
// POPUP_MAX_NODES_WHEN_TEXTLESS nodes with bounds; nothing otherwise.
std::optional<Point> _textless_popup_close_center(const std::filesystem::path& ui_file);

// The point one pop-up pass taps, trying in order: (a) the first node of each close id, taken
// when it has bounds; (b) the first node with bounds whose value is a close text, only when the
// dump holds a signature text or is a pop-up window; (c) the textless pop-up's button. Nothing
// when no way gives one. Reads and parses the dump once for all three ways.
std::optional<Point> _popup_close_point(const std::filesystem::path& ui_file);

// Up to `rounds` passes of dump ("popup_check_NN.xml"), find a close point, tap, sleep 1.0 s
// (scaled). Stops at a failed dump or a pass without a pop-up. Narrates
// "[popup] 关闭了 {n} 个弹窗" when it tapped. Returns the number of taps. A failed tap throws.
int dismiss_popups(ADBController& adb, const std::filesystem::path& output_dir, int rounds = 3,
                   bool fast_mode = false);

// The resumed activity's name contains "ProductDetail". Nothing in the flow calls it.
bool dewu_detail_activity(ADBController& adb);

}  // namespace qox::scraper
