#pragma once
// What a scrape gives: a product snapshot with one quote per capacity option, and its JSON form
// as the cloud receives it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/support/json.hpp"

namespace qox::scraper {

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

}  // namespace qox::scraper
