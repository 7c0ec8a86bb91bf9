#pragma once
// The scraper's knowledge of the target app (every resource id, screen text, screen band and
// fallback coordinate) as one typed structure made from a JSON document. The repository's
// target_app.json is compiled in as the built-in tables; a support engineer or a customer can put
// a corrected copy beside the node (an override) when an app update renames an id. Every reader
// of the tables goes through app_tables(), which answers the tables in force on the calling thread.
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "agent/scraper/dump_reader.hpp"
#include "agent/support/json.hpp"

namespace qox::scraper {

// A closed interval of y values, compared with a node's top edge.
struct Band {
  int top = 0;
  int bottom = 0;
  bool contains(int y) const { return top <= y && y <= bottom; }
  bool operator==(const Band&) const = default;
};

// Every table, in document order: X(kind, NAME). The member and the JSON key share the name.
// Kinds: package (an Android package name), text (non-empty), ids (list of at least one
// non-empty text), texts_or_none (list that may be empty), ratio (number from 0 to 1),
// point ({"x","y"}), band ({"top","bottom"}, top <= bottom), count (integer above zero).
// Resource-id lists are tried in list order; a node has an id when its own id equals it or ends
// with it.
#define QOX_APP_TABLES(X)                        \
  X(package, DEWU_PACKAGE)                       \
  X(ids, DEWU_HOME_SEARCH_RESOURCE_IDS)          \
  X(ids, DEWU_HOME_SEARCH_TEXTS)                 \
  X(ratio, DEWU_HOME_SEARCH_TAP_RATIO)           \
  X(point, DEWU_SEARCH_ENTRY_FALLBACK)           \
  X(ids, DEWU_SEARCH_INPUT_IDS)                  \
  X(ids, DEWU_SEARCH_ACCURATE_TITLE_IDS)         \
  X(ids, DEWU_SEARCH_ACCURATE_PRICE_IDS)         \
  X(ids, DEWU_SEARCH_ITEM_PRICE_IDS)             \
  X(ids, DEWU_BUY_BUTTON_IDS)                    \
  X(ids, DEWU_BUY_BUTTON_TEXTS)                  \
  X(ids, DEWU_DETAIL_SIZE_ENTRY_TEXTS)           \
  X(ids, DEWU_DETAIL_ARTICLE_NUMBER_KEYS)        \
  X(band, DEWU_DETAIL_PRICE_BAND)                \
  X(ids, DEWU_SKU_PANEL_IDS)                     \
  X(ids, DEWU_SKU_ITEM_IDS)                      \
  X(ids, DEWU_SKU_ML_PRICE_IDS)                  \
  X(ids, DEWU_SKU_PRICE_IDS)                     \
  X(ids, DEWU_SKU_CAPACITY_GROUPS)               \
  X(ids, DEWU_SKU_GROUP_LABELS)                  \
  X(band, DEWU_PANEL_PRICE_BAND)                 \
  X(ids, DEWU_SOLD_COUNT_TEXTS)                  \
  X(ids, DEWU_OUT_OF_STOCK_TEXTS)                \
  X(ids, DEWU_LOGIN_WALL_TEXTS)                  \
  X(ids, DEWU_RISK_CONTROL_TEXTS)                \
  X(texts_or_none, DEWU_SEARCH_ITEM_TITLE_IDS)   \
  X(texts_or_none, DEWU_DETAIL_TITLE_IDS)        \
  X(texts_or_none, DEWU_DETAIL_PRICE_IDS)        \
  X(ids, DEWU_DETAIL_ACTIVITY_KEYWORDS)          \
  X(texts_or_none, DEWU_DETAIL_MARKET_PRICE_IDS) \
  X(ids, DEWU_PRICE_OTHER_LABELS)                \
  X(ids, DEWU_RECOMMENDATION_HEADINGS)           \
  X(ids, DEWU_PROMOTION_TEXTS)                   \
  X(ids, DEWU_SKU_SELECTED_PREFIXES)             \
  X(ids, DEWU_SEARCH_WATERFALL_TITLE_IDS)        \
  X(text, DEWU_DETAIL_PRICE_SIGN)                \
  X(count, DEWU_REFERENCE_SCREEN_WIDTH)          \
  X(count, DEWU_REFERENCE_SCREEN_HEIGHT)         \
  X(texts_or_none, DEWU_DETAIL_SOLD_COUNT_IDS)   \
  X(texts_or_none, DEWU_PANEL_PRICE_IDS)         \
  X(ids, DEWU_SEARCH_AD_MARKS)                   \
  X(ids, DEWU_SKU_PLAIN_FORM_TEXTS)              \
  X(ids, DEWU_DETAIL_MAIN_IMAGE_IDS)             \
  X(ids, DEWU_PRICE_LABELS)                      \
  X(ids, DEWU_MARKET_PRICE_LABELS)               \
  X(ids, DEWU_FUTURE_PRICE_TEXTS)                \
  X(ids, DEWU_COUNTDOWN_TEXTS)                   \
  X(ids, DEWU_RANKING_TEXTS)                     \
  X(ids, DEWU_SERVICE_TEXTS)                     \
  X(ids, DEWU_NON_SALES_COUNT_TEXTS)             \
  X(ids, DEWU_SEARCH_SET_AND_SAMPLE_TEXTS)       \
  X(ids, DEWU_PARTIAL_STOCK_TEXTS)               \
  X(ids, DEWU_DELISTED_TEXTS)                    \
  X(ids, DEWU_SEARCH_EDITION_TEXTS)              \
  X(ids, DEWU_SEARCH_SECOND_HAND_TEXTS)          \
  X(ids, DEWU_SEARCH_NO_RESULTS_TEXTS)           \
  X(ids, POPUP_CLOSE_RESOURCE_IDS)               \
  X(ids, POPUP_CLOSE_TEXTS)                      \
  X(ids, POPUP_SIGNATURE_TEXTS)                  \
  X(count, POPUP_MAX_NODES_WHEN_TEXTLESS)        \
  X(count, OVERLAY_MAX_NODES)                    \
  X(ids, POPUP_DECLINE_PREFIXES)

namespace app_table_kind {
using package = std::string;
using text = std::string;
using ids = std::vector<std::string>;
using texts_or_none = std::vector<std::string>;
using ratio = double;
using point = Point;
using band = Band;
using count = int;
}  // namespace app_table_kind

// What some tables mean (the others say it in their names):
// - DEWU_HOME_SEARCH_TEXTS, DEWU_BUY_BUTTON_TEXTS (on the panel entry), POPUP_CLOSE_TEXTS: compared
//   for equality with a node's value. DEWU_DETAIL_ARTICLE_NUMBER_KEYS: prefixes of a node's value.
// - DEWU_HOME_SEARCH_TAP_RATIO: share of the search box's width, from its left edge, where the
//   search entry is tapped. DEWU_SEARCH_ENTRY_FALLBACK: the entry point when the home page shows no
//   usable search box.
// - Captions of an amount (its own text around it, or the text next to it on its row):
//   DEWU_PRICE_LABELS name the price to pay now ("到手价", "预售价"); DEWU_PRICE_OTHER_LABELS name
//   another amount (market, coupon, instalment, deposit); of those, DEWU_MARKET_PRICE_LABELS name a
//   strike-through (market) price; DEWU_FUTURE_PRICE_TEXTS announce a price of a coming sale. Any
//   other caption ending in "价" ("会员价") names a price for some buyers only: never the price.
// - DEWU_RECOMMENDATION_HEADINGS: headings of the blocks of other products, recommendations and
//   bundle offers alike (nothing at or below them belongs to the product). DEWU_PARTIAL_STOCK_TEXTS:
//   words that make a sold-out text speak of some options only ("部分规格缺货"), of stock running
//   low ("即将售罄") or of a promise ("缺货必赔"): no mark of the product. DEWU_DELISTED_TEXTS: a short text of the page saying the product is no longer sold
//   ("商品已下架" on its buy button): the price it still shows is none to post. Lines that are
//   never the title: DEWU_PROMOTION_TEXTS (coupon
//   banners, instalment offers), DEWU_COUNTDOWN_TEXTS, DEWU_RANKING_TEXTS (also never a sold
//   count), DEWU_SERVICE_TEXTS, and counts (DEWU_SOLD_COUNT_TEXTS, DEWU_NON_SALES_COUNT_TEXTS: counts
//   of wishes, reviews, … that are no sales). DEWU_SKU_SELECTED_PREFIXES: start of the panel's line
//   naming the selected options ("已选：50ml 正装").
// - DEWU_DETAIL_MAIN_IMAGE_IDS: the detail page's main product image (the thumbnail's crop; the
//   product's facts lie below it).
// - DEWU_DETAIL_PRICE_SIGN: the yen sign a rendered detail page shows beside its prices.
// - DEWU_REFERENCE_SCREEN_WIDTH/HEIGHT: the screen every band, fixed point and pixel distance is
//   written for. POPUP_SIGNATURE_TEXTS: raw substrings that mark a dump as showing a pop-up.
// - Where a value sits, when an app version gives its node an id: DEWU_DETAIL_TITLE_IDS,
//   DEWU_DETAIL_PRICE_IDS, DEWU_DETAIL_MARKET_PRICE_IDS, DEWU_DETAIL_SOLD_COUNT_IDS on the product
//   page and DEWU_PANEL_PRICE_IDS on the specification panel. The app gives none today (the lists
//   are empty): values are found by their band, row and caption. A node with such an id that holds
//   a placeholder gives no value, never the next amount along.
// - DEWU_SEARCH_AD_MARKS: labels of a promoted card on the results page (equality with a node's
//   value); such a card is opened only when no other card matches the query.
//   DEWU_SKU_PLAIN_FORM_TEXTS: words of a capacity tile that only name the plain form ("50ml 正装" is
//   quoted as "50ml"); any other word beside the capacity stays in the quote's spec.
//   DEWU_SEARCH_SET_AND_SAMPLE_TEXTS: words of a card that is a set or a sample of the product (a
//   gift box, a travel size): opened only when the query asks for one. DEWU_SEARCH_EDITION_TEXTS:
//   words of a card that is another edition of the product ("限量版", "2024新款"): the same.
//   DEWU_SEARCH_SECOND_HAND_TEXTS: words of a used listing ("二手", "99新"), tags included: the same.
//   DEWU_SEARCH_NO_RESULTS_TEXTS: the results page's notice that nothing matched ("没有找到相关
//   商品"); the cards under it, like those under a recommendation heading, are no results.
// - POPUP_DECLINE_PREFIXES: start of a dialog button that declines ("暂不更新", "以后再说"): the
//   button that closes a dialog nobody listed, never the one that accepts.
// - Kept so that documents written for earlier nodes stay valid, though no step of a scrape reads
//   them: DEWU_SEARCH_ITEM_TITLE_IDS, DEWU_DETAIL_ACTIVITY_KEYWORDS.
struct AppTables {
  std::string version;  // names this set of tables in logs and attempt folders
#define QOX_APP_TABLE_MEMBER(kind, name) app_table_kind::kind name{};
  QOX_APP_TABLES(QOX_APP_TABLE_MEMBER)
#undef QOX_APP_TABLE_MEMBER
  bool operator==(const AppTables&) const = default;
};

// A document or file that cannot serve as the tables. problems() holds one line per fault, each
// starting with the key it concerns ("DEWU_SKU_ITEM_IDS：至少要有一项"); what() is the file (when
// there is one) and every problem on one line.
class AppTablesError : public std::runtime_error {
 public:
  AppTablesError(std::string where, std::vector<std::string> problems);
  const std::string& where() const { return where_; }
  const std::vector<std::string>& problems() const { return problems_; }

 private:
  std::string where_;
  std::vector<std::string> problems_;
};

// Tables added after the first published set. A document written before them (a customer's
// override printed from an older node) lacks them; it takes the built-in value for each.
inline constexpr const char* APP_TABLES_ADDED_LATER[] = {"DEWU_DETAIL_SOLD_COUNT_IDS",
                                                         "DEWU_PANEL_PRICE_IDS",
                                                         "DEWU_SEARCH_AD_MARKS",
                                                         "DEWU_SKU_PLAIN_FORM_TEXTS",
                                                         "DEWU_DETAIL_MAIN_IMAGE_IDS",
                                                         "DEWU_PRICE_LABELS",
                                                         "DEWU_MARKET_PRICE_LABELS",
                                                         "DEWU_FUTURE_PRICE_TEXTS",
                                                         "DEWU_COUNTDOWN_TEXTS",
                                                         "DEWU_RANKING_TEXTS",
                                                         "DEWU_SERVICE_TEXTS",
                                                         "DEWU_NON_SALES_COUNT_TEXTS",
                                                         "DEWU_SEARCH_SET_AND_SAMPLE_TEXTS",
                                                         "DEWU_PARTIAL_STOCK_TEXTS",
                                                         "DEWU_DELISTED_TEXTS",
                                                         "DEWU_SEARCH_EDITION_TEXTS",
                                                         "DEWU_SEARCH_SECOND_HAND_TEXTS",
                                                         "DEWU_SEARCH_NO_RESULTS_TEXTS",
                                                         "POPUP_DECLINE_PREFIXES"};

// The largest tables file read; the built-in document is a few KB.
inline constexpr std::size_t MAX_APP_TABLES_BYTES = 1024 * 1024;

// The tables a document describes. Refused with every fault found: a key that is no table, a
// missing table (other than one of APP_TABLES_ADDED_LATER), a value of the wrong type, an empty list or text
// where one is needed, a band whose top is below its bottom, a size or count that is not above zero
// or far too large, a list entry without a letter (only a price sign, digits or punctuation) or
// shorter than the shortest built-in entry of its table.
AppTables parse_app_tables(const Json& document);
// The same from JSON text; text that is not UTF-8 or not JSON is refused too, by its line and column.
// `where` names its origin. Every fault is an AppTablesError.
AppTables parse_app_tables_text(std::string_view text, const std::string& where);
// The same from a file (its path is `where`): only a regular file of at most MAX_APP_TABLES_BYTES
// is read, opened without waiting (a FIFO, a device, a folder in its place is refused at once).
AppTables load_app_tables(const std::filesystem::path& path);
// The document of the tables, keys in table order; parse_app_tables gives them back unchanged.
Json app_tables_json(const AppTables& tables);
// app_tables_json as the file a user edits: indented, Chinese left as it is, a final line break.
std::string app_tables_text(const AppTables& tables);

// The built-in tables (the repository's target_app.json as compiled in).
const std::shared_ptr<const AppTables>& builtin_app_tables();
// Its text, as compiled in.
std::string_view builtin_app_tables_document();

// The tables in force on this thread: those of the innermost AppTablesScope, else the built-in.
const AppTables& app_tables();

// Puts tables in force on the constructing thread until destruction (the scrape driver holds one
// for a whole scrape, so parallel scrapes on their own threads each read their own). A null
// pointer puts the built-in tables in force. Scopes nest; each restores what was before.
class AppTablesScope {
 public:
  explicit AppTablesScope(std::shared_ptr<const AppTables> tables);
  ~AppTablesScope();
  AppTablesScope(const AppTablesScope&) = delete;
  AppTablesScope& operator=(const AppTablesScope&) = delete;

 private:
  std::shared_ptr<const AppTables> previous_;
};

}  // namespace qox::scraper
