// Product records: lowest price and the JSON form sent to the cloud.
#include <gtest/gtest.h>

#include <stdexcept>

#include "agent/scraper/price_source.hpp"

namespace qox::scraper {
namespace {

// Fills in only spec, price and stock status. The other fields keep their defaults, which
// FullSnapshot relies on when it expects a null sku_id.
SkuQuote quote(std::string spec, std::optional<std::int64_t> price, std::string stock = "in_stock") {
  SkuQuote q;
  q.spec = std::move(spec);
  q.price = price;
  q.stock_status = std::move(stock);
  return q;
}

TEST(LowestPrice, Table) {
  struct Case {
    const char* name;
    std::optional<std::int64_t> price;
    std::vector<SkuQuote> skus;
    std::optional<std::int64_t> expected;
  };
  // The unpriced 50ml sits between two priced quotes, so it has to be skipped. A plain minimum
  // over std::optional would give nullopt, which orders below every number, instead of 35900.
  const std::vector<SkuQuote> three = {quote("30ml", 35900), quote("50ml", std::nullopt),
                                       quote("100ml", 62900)};
  const Case cases[] = {
      {"quotes only", std::nullopt, three, 35900},
      {"own price lower", 30000, three, 30000},
      {"own price higher", 99900, three, 35900},
      {"nothing priced", std::nullopt, {quote("30ml", std::nullopt)}, std::nullopt},
      {"no quotes", 12900, {}, 12900},
      {"out of stock counts", 50000, {quote("30ml", 100, "out_of_stock")}, 100},
      {"zero is a price", 500, {quote("x", 0)}, 0},
  };
  for (const auto& c : cases) {
    ProductSnapshot s;
    s.price = c.price;
    s.skus = c.skus;
    EXPECT_EQ(s.lowest_price(), c.expected) << c.name;
  }
}

// Comparing the dumped text rather than parsed values also pins the key order, and shows that an
// absent value is written as null instead of being left out.
TEST(SnapshotJson, DefaultsAreNullAndOrderIsFixed) {
  ProductSnapshot s;
  s.title = "";
  EXPECT_EQ(
      snapshot_json(s).dump(),
      R"({"title":"","spu_id":null,"article_number":null,"brand":null,"price":null,"market_price":null,)"
      R"("sold_count":null,"stock_status":"in_stock","image_url":null,"seller":null,"skus":[],"raw":{},)"
      R"("lowest_price":null})");
}

TEST(SnapshotJson, FullSnapshot) {
  ProductSnapshot s;
  s.title = "Dior 迪奥 真我女士浓香水";
  s.article_number = "F066524009";
  s.price = 129900;
  s.market_price = 159900;
  s.sold_count = 12000;
  s.stock_status = "out_of_stock";
  SkuQuote q = quote("100ml", 129900);
  // Set on one quote only, so the expected text covers raw_text both as null and as a string.
  q.raw_text = "100ML";
  s.skus = {quote("50ml", 88900, "unknown"), q};
  s.raw["node_count"] = 122;
  // The lowest price, 88900, comes from the 50ml quote although its stock status is "unknown"; the
  // product's own price is 129900.
  EXPECT_EQ(snapshot_json(s).dump(),
            R"({"title":"Dior 迪奥 真我女士浓香水","spu_id":null,"article_number":"F066524009","brand":null,)"
            R"("price":129900,"market_price":159900,"sold_count":12000,"stock_status":"out_of_stock",)"
            R"("image_url":null,"seller":null,"skus":[)"
            R"({"spec":"50ml","price":88900,"sku_id":null,"stock_status":"unknown","raw_text":null},)"
            R"({"spec":"100ml","price":129900,"sku_id":null,"stock_status":"in_stock","raw_text":"100ML"}],)"
            R"("raw":{"node_count":122},"lowest_price":88900})");
  // Amounts are JSON integers, never floating point.
  EXPECT_TRUE(snapshot_json(s)["price"].is_number_integer());
  EXPECT_TRUE(snapshot_json(s)["lowest_price"].is_number_integer());
}

// With no quotes, skus is still an array rather than null, and the lowest price falls back to the
// product's own 30900.
TEST(SnapshotJson, NoQuotesLowestPriceIsThePrice) {
  ProductSnapshot s;
  s.title = "t";
  s.price = 30900;
  const Json j = snapshot_json(s);
  EXPECT_TRUE(j["skus"].is_array());
  EXPECT_TRUE(j["skus"].empty());
  EXPECT_EQ(j["lowest_price"], 30900);
}

TEST(ErrorKinds, AreRuntimeErrors) {
  // The error is thrown as its own type and caught as std::runtime_error. A type not derived from
  // that would escape the lambda and fail the test.
  const auto kind_of = [](auto error) {
    try {
      throw error;
    } catch (const std::runtime_error& e) {
      return std::string(e.what());
    }
  };
  EXPECT_EQ(kind_of(LoginRequired("需要登录")), "需要登录");
  EXPECT_EQ(kind_of(RiskControlTriggered("触发风控")), "触发风控");
}

}  // namespace
}  // namespace qox::scraper
