/*
 * Turns a snapshot and its quotes into JSON, writing unset optionals as null so the keys do not
 * depend on what was read, and working out the lowest price at conversion time from the prices
 * then held.
 */
#include "agent/scraper/snapshot.hpp"

namespace qox::scraper {
namespace {

template <typename T>
Json or_null(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

}  // namespace

std::optional<std::int64_t> ProductSnapshot::lowest_price() const {
  // Starting from the main price lets it compete with the quotes. While nothing is set, the first
  // priced quote is taken: no main price and quotes of 900, unset and 700 give 700. With no price
  // anywhere the result stays empty.
  std::optional<std::int64_t> lowest = price;
  for (const SkuQuote& quote : skus) {
    if (quote.price && (!lowest || *quote.price < *lowest)) lowest = quote.price;
  }
  return lowest;
}

Json quote_json(const SkuQuote& quote) {
  Json j = Json::object();
  j["spec"] = quote.spec;
  j["price"] = or_null(quote.price);
  j["sku_id"] = or_null(quote.sku_id);
  j["stock_status"] = quote.stock_status;
  j["raw_text"] = or_null(quote.raw_text);
  return j;
}

Json snapshot_json(const ProductSnapshot& snapshot) {
  Json j = Json::object();
  j["title"] = snapshot.title;
  j["spu_id"] = or_null(snapshot.spu_id);
  j["article_number"] = or_null(snapshot.article_number);
  j["brand"] = or_null(snapshot.brand);
  j["price"] = or_null(snapshot.price);
  j["market_price"] = or_null(snapshot.market_price);
  j["sold_count"] = or_null(snapshot.sold_count);
  j["stock_status"] = snapshot.stock_status;
  j["image_url"] = or_null(snapshot.image_url);
  j["seller"] = or_null(snapshot.seller);
  Json skus = Json::array();
  for (const SkuQuote& quote : snapshot.skus) skus.push_back(quote_json(quote));
  j["skus"] = std::move(skus);
  j["raw"] = snapshot.raw;
  j["lowest_price"] = or_null(snapshot.lowest_price());
  return j;
}

}  // namespace qox::scraper
