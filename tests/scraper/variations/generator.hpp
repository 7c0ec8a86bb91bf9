#pragma once
// Variations of the target app's pages composed from independent perturbations, each a thing the
// real app (or another shopping app) does, chosen at random from a seed. A variation records
// which perturbations it has, so a failure prints a readable description, and the seed alone
// draws it again. docs/page-variations.md lists the perturbations.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "scraper/variations/pages.hpp"

namespace qox::variations {

// ---- Building blocks (also used by the kept variations' tables) -----------------------------------

// A sold-count phrase and the count it stands for.
struct CountPhrase {
  std::string text;
  std::int64_t value;
};

// What a plain detail page shows of a product.
struct ProductFacts {
  std::string spu = "1001";
  std::string title = "Dior迪奥 真我香水 女士浓香水 EDP 清新花香";
  std::string article = "C099600459";
  std::int64_t price = 30900;
  std::optional<std::int64_t> market = 42900;
  std::optional<CountPhrase> sold = CountPhrase{"已售3.2万", 32000};
  std::string summary = "30ml / 50ml / 100ml";
};

// The normal detail page: a coupon strip under the picture, the main price with its
// strike-through price and count on one row in the band, "发售价" under it (with a market price),
// the title with its fold marker, the article number beside its key, the specification entry, a
// service note, a review and the recommendations.
DetailSpec plain_detail(const ProductFacts& facts, const AmountStyle& style = {});

// Rows of the price area and lines around the title, each as the real app draws it.
Row main_price_row(std::int64_t price, const AmountStyle& style,
                   std::optional<std::int64_t> market = std::nullopt, const std::string& right_text = {});
Row text_row(RowKind kind, const std::string& text, int font = 40);
Row count_row(const CountPhrase& count);

// The rate-limit dialog a search may meet ("操作过于频繁，请稍后再试", one button "我知道了").
DialogSpec rate_limit_dialog();

// One capacity group "容量" of these capacities at these prices, the first selected, each tile with
// its unit price.
PanelSpec plain_panel(const std::vector<std::string>& capacities, const std::vector<std::int64_t>& prices);

// ---- Reader level: one detail page --------------------------------------------------------------

struct DetailVariation {
  std::string id;
  std::vector<std::string> perturbations;
  std::string further;  // the further shape it has ("fraction_node"), "" for none
  ScreenSpec screen;
  DetailSpec page;
  bool pretty = false;

  std::string dump() const;
  DetailTruth truth() const { return detail_truth(page); }
  std::string describe() const;
};
// `further`: the variation may also have one of the further shapes (docs/page-variations.md, "Further
// shapes"), drawn from a stream of its own; without them a seed draws the same page as before they
// existed.
DetailVariation make_detail_variation(std::uint64_t seed, bool further = true);

// ---- Flow level: a phone with a scenario --------------------------------------------------------

enum class Wall { none, rate_limit_after_search, slider_after_search, login_for_detail };

struct ProductSpec {
  DetailSpec detail;
  std::optional<PanelSpec> panel;
  int load_errors = 0;  // the first openings of its page show an error page instead ("加载失败，点击重试")
  std::vector<std::string> error_texts{"网络不给力", "加载失败，点击重试"};  // the last is its retry button
  bool delisted_page = false;  // its page says "商品已下架" and shows recommendations instead
};

// A toast shown once, the first time a page comes up.
struct ToastSpec {
  std::string text;
  std::string page = "detail";  // "detail" or "results"
  double seconds = 2.5;
};

// Everything the in-process phone plays (phone.hpp).
struct PhoneScenario {
  ScreenSpec screen;
  HomeSpec home;
  bool splash = false;                         // a splash advert with "跳过" after a cold start
  std::vector<DialogSpec> cold_start_dialogs;  // over the home page, one after the other
  double dialog_delay = 0.4;                   // seconds from the home page to its first dialog
  std::optional<DialogSpec> app_wide_dialog;   // over every page of the app, from the start
  SearchPageSpec search_page;
  std::vector<ProductSpec> products;  // deep links name them by spu
  std::optional<ResultsSpec> results;
  double results_loading = 0.0;  // seconds after ENTER during which the list is still loading
  ResultsLook loading_look = ResultsLook::loading_spinner;
  double late_card_after = 2.5;  // seconds after the list appeared that its late card arrives
  double page_delay = 0.6;       // a new page takes this long to appear
  double panel_delay = 0.6;
  Wall wall = Wall::none;
  bool dialog_over_detail = false;  // each product page's dialog shows the first time it opens
  bool not_idle_once = false;  // the first dump after each change of page fails ("could not get idle state")
  // A dialog of the system (a permission request, "应用没有响应") that comes up this long after the
  // first page of the app and stays over every page until it is answered, once in the run.
  std::optional<DialogSpec> system_dialog;
  double system_dialog_after = 1.2;
  // The notification shade pulled down over the screen until BACK, HOME or a swipe up: from the
  // start ("start"), or the first time the search page or the product page comes up.
  bool shade = false;
  std::string shade_on = "start";
  std::optional<ToastSpec> toast;
};

struct FlowTruth {
  bool succeeds = true;
  int product = -1;  // whose values must be posted
  DetailTruth detail;
  std::vector<OptionTruth> options;  // when the flow quotes the product's options
  std::optional<std::int64_t> price;
  std::string stock_status;
  std::string failure_kind;   // "not_found", "dialog", "risk_control", "login", "delisted", "error_page"
  std::string failure_names;  // a text the failure must name (alternatives joined with "|")
  // The scrape may fail instead of posting: an honest failure whose text names one of these
  // (alternatives joined with "|"; "" for any failure) is no fault.
  bool may_fail = false;
  std::string may_fail_names;
  bool options_checked = false;  // the product's options are held to `options`, also when there are none
};

struct FlowVariation {
  std::string id;
  std::vector<std::string> perturbations;
  std::string further;  // the further shape it has ("permission_dialog"), "" for none
  PhoneScenario phone;
  std::string entry_type = "deeplink";
  std::string entry_value = "1001";
  bool collect_skus = true;
  int target = 0;  // the product the entry stands for; -1: it is not in the app's results

  FlowTruth truth() const;
  std::string describe() const;
};

// Deep link to a product whose panel is varied.
FlowVariation make_panel_variation(std::uint64_t seed, bool further = true);
// A search whose results are varied.
FlowVariation make_search_variation(std::uint64_t seed, bool further = true);
// Dialogs, walls and blocking pages on the way to the product.
FlowVariation make_wall_variation(std::uint64_t seed, bool further = true);

}  // namespace qox::variations
