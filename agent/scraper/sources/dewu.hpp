#pragma once
// The price source of the target app: a cold start, the product's detail page by deep link or by
// search, the detail fields, and one absolute price per capacity option read from the
// specification panel. Every step narrates itself ("[{device label}] ...") and leaves its dumps in
// the attempt folder, so any attempt can be examined afterwards.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/scraper/price_source.hpp"

namespace qox::scraper {

// Holds no state: the registry keeps one instance for every scrape.
class DewuSource final : public PriceSource {
 public:
  std::string source_name() const override { return "dewu"; }
  // True when the detail page is on screen (dewu::open_product gave a dump).
  bool open_product(ADBController& adb, const std::string& entry_type, const std::string& entry_value,
                    const std::filesystem::path& output_dir) override;
  // dewu::collect: the snapshot of the page open_product left open, or nothing.
  std::optional<ProductSnapshot> collect(ADBController& adb, const std::filesystem::path& output_dir,
                                         bool collect_skus = true) override;
};

// The navigation flow, step by step. Every operation answers nothing (or false) when a page does
// not show; only the controller's command errors, unreadable dumps (DumpError) and the two
// blocked-page errors (LoginRequired, RiskControlTriggered) are thrown.
namespace dewu {

// Scheme and path of the product-detail deep link; the host is a build setting.
inline constexpr std::string_view PRODUCT_LINK_SCHEME = "dewu://";
inline constexpr std::string_view PRODUCT_LINK_PATH = "/router/product/ProductDetailPage?spuId=";
// How the narration writes a price that could not be read.
inline constexpr std::string_view ABSENT_PRICE_TEXT = "无";

// A value beginning with "dewu://" or "https://" unchanged; any other value v becomes
// "dewu://{host}/router/product/ProductDetailPage?spuId={v}" with v percent-encoded as one query
// value (a product id is unchanged by that). The link reaches the phone only through the
// controller's shell quoting.
std::string product_link(std::string_view entry_value);

// Cold start (wake, force-stop, launch, three pop-up passes) and the "home" wait; the home dump.
std::optional<std::filesystem::path> launch_dewu(ADBController& adb, const std::filesystem::path& output_dir);
// Taps the home page's search entry and waits for the search page; its dump.
std::optional<std::filesystem::path> open_search_page(ADBController& adb,
                                                      const std::filesystem::path& output_dir);
// Types the query, trimmed and with inner runs of blanks as one, into the search field (read
// back) and presses ENTER.
bool submit_search(ADBController& adb, const std::string& query, const std::filesystem::path& output_dir);
// Launch, search page, query; false when a step did not come through.
bool search(ADBController& adb, const std::string& query, const std::filesystem::path& output_dir);
// Sends the product link and waits for the detail page; its dump.
std::optional<std::filesystem::path> open_product_by_deeplink(ADBController& adb, const std::string& spu_id,
                                                              const std::filesystem::path& output_dir);
// Searches, picks the best-matching result, looks at the results again until that card stays where
// it was read (a list still loading shifts under the finger), taps it and waits for the detail
// page; its dump. Throws ProductNotFound when the page opened is not proved to be the product
// sought: its article number is the query, or it is the card tapped (the card's title words are
// in the page's title) and the card's or the page's title holds every query word. The search and
// the proof go into the attempt's evidence.
std::optional<std::filesystem::path> open_product_by_search(ADBController& adb, const std::string& query,
                                                            const std::filesystem::path& output_dir);
// "deeplink": launch and deep link, falling back to the search for the same value; any other entry
// type: the search. The detail dump, or nothing.
std::optional<std::filesystem::path> open_product(ADBController& adb, const std::string& entry_type,
                                                  const std::string& entry_value,
                                                  const std::filesystem::path& output_dir);
// Taps the specification entry (or the buy button), twice at most; the panel dump, or nothing.
// Throws LoginRequired / RiskControlTriggered for a blocked detail page.
std::optional<std::filesystem::path> open_sku_panel(ADBController& adb,
                                                    const std::filesystem::path& output_dir);
// Taps every capacity tile and reads the panel's price after each tap; quotes in tile order, each
// under its tile_spec. A price is taken only from a settled panel: the tapped tile selected, the
// same price in two dumps in a row, the "已选…" line (when there is one) naming the tile, and a
// price equal to the one shown before the tap confirmed after a pause. A tile not selected after a
// second tap, cut off by a tap that closed the panel, or whose price never settles is quoted
// without a price ("out_of_stock" when marked sold out, else "unknown"); a sold-out tile is
// "out_of_stock" without a price. Unit prices are never prices. A tile is tapped where the latest
// dump shows it; a login wall or risk control in place of the panel throws. Each quote's proof goes
// into the attempt's evidence.
std::vector<SkuQuote> collect_sku_quotes(ADBController& adb, const std::filesystem::path& output_dir);
// The panel's own close button when the panel dump shows one, else BACK.
void close_sku_panel(ADBController& adb, const std::optional<std::filesystem::path>& panel_file);
// Detail dump and screenshot (a failed screenshot only costs the thumbnail), blocked-page check,
// detail fields (read_product_detail), then the capacity quotes. Without a main price the snapshot
// takes the lowest quote price and, when that exists, the stock status "in_stock"; quotes all sold
// out make it "out_of_stock". The fields' proofs go into the attempt's evidence.
std::optional<ProductSnapshot> collect(ADBController& adb, const std::filesystem::path& output_dir,
                                       bool collect_skus = true);

// The controller's serial, or "unknown".
std::string device_label(const ADBController& adb);

}  // namespace dewu
}  // namespace qox::scraper
