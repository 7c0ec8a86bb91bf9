#pragma once
// What the scraper exchanges: product snapshots and their quotes, the price-source interface,
// and the error kinds by which a source reports that the target app blocked it.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "agent/support/json.hpp"

namespace qox::scraper {

class ADBController;

// The quote of one specification (one capacity option).
struct SkuQuote {
  std::string spec;                   // normalised, e.g. "50ml"
  std::optional<std::int64_t> price;  // fen
  std::optional<std::string> sku_id;
  std::string stock_status = "in_stock";  // "in_stock", "out_of_stock" or "unknown"
  std::optional<std::string> raw_text;    // as shown on the phone
};

// One scrape of a product's detail page.
struct ProductSnapshot {
  std::string title;
  std::optional<std::string> spu_id;
  std::optional<std::string> article_number;
  std::optional<std::string> brand;
  std::optional<std::int64_t> price;         // fen
  std::optional<std::int64_t> market_price;  // fen
  std::optional<std::int64_t> sold_count;
  std::string stock_status = "in_stock";
  std::optional<std::string> image_url;
  std::optional<std::string> seller;
  std::vector<SkuQuote> skus;
  Json raw = Json::object();

  // Smallest non-null price of the quotes (any stock status) and of the snapshot itself.
  std::optional<std::int64_t> lowest_price() const;
};

// The JSON form: every member always present (null when unset), in the fixed order, with
// lowest_price last.
Json snapshot_json(const ProductSnapshot& snapshot);
Json quote_json(const SkuQuote& quote);

// One shopping app, as the scrape driver sees it.
class PriceSource {
 public:
  virtual ~PriceSource() = default;
  virtual std::string source_name() const = 0;
  // Brings the product's detail page on screen; true when it is showing.
  virtual bool open_product(ADBController& adb, const std::string& entry_type, const std::string& entry_value,
                            const std::filesystem::path& output_dir, bool fast_mode) = 0;
  // Reads the page open_product left open; nothing when it could not be read.
  virtual std::optional<ProductSnapshot> collect(ADBController& adb, const std::filesystem::path& output_dir,
                                                 bool collect_skus, bool fast_mode) = 0;
};

struct SourceDefinition {
  std::string source_name;
  std::shared_ptr<PriceSource> handler;
};

// The target app asks for a login before it shows prices: the scrape ends at once.
class LoginRequired : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The target app's risk control stepped in: the driver backs off and tries again.
class RiskControlTriggered : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The page that opened shows no evidence of being the product sought (a search whose best card
// is some other product): nothing of it may be posted. The driver counts it as a failed attempt.
class ProductNotFound : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Longest entry values a scrape takes, in characters: a search text is typed on the phone, a
// product id or link goes into one `am start` command. Longer values fail before any attempt.
inline constexpr std::size_t MAX_SEARCH_TEXT_CHARS = 512;
inline constexpr std::size_t MAX_LINK_CHARS = 2048;

// A task's value as narration lines and messages show it: whole up to `max_chars` characters,
// otherwise its first `max_chars` characters, "…" and its length ("…（共 5000 字）"). Bytes that
// are not UTF-8 are dropped.
std::string for_display(std::string_view value, std::size_t max_chars = 80);

}  // namespace qox::scraper
