#include "agent/scraper/extractors/dewu.hpp"

namespace qox::scraper {

const support::Regex _PRICE_LIKE{"[¥￥]\\s*\\d"};
const support::Regex _UNIT_PRICE{"/\\s*(?:ml|ML|g|G|克|片)"};
const support::Regex _SPEC_LIKE{"\\d+(?:\\.\\d+)?\\s*(?:ml|ML|g|G|克|片|支|条)|套装|礼盒|正装|小样|原盒"};

bool _looks_like_price(std::string_view) { return false; }
bool _is_unit_price(std::string_view) { return false; }
int _node_y(const UiNode& node) { return node.y1(); }
std::vector<SearchResult> extract_search_results(const std::filesystem::path&, const SearchLayout&) { return {}; }
std::optional<SearchResult> pick_best_match(const std::vector<SearchResult>&, std::string_view) { return std::nullopt; }
NodeList _price_nodes(const NodeList&) { return {}; }
NodePtr find_main_price(const NodeList&, std::optional<Band>) { return nullptr; }
std::optional<std::int64_t> _find_market_price(const NodeList&, const NodePtr&) { return std::nullopt; }
std::string _find_title(const NodeList&, const NodePtr&) { return {}; }
std::string normalize_title(std::string_view value) { return std::string(value); }
std::optional<std::string> _find_article_number(const NodeList&) { return std::nullopt; }
std::optional<std::int64_t> _find_sold_count(const NodeList&) { return std::nullopt; }
std::string _detect_stock_status(const NodeList&) { return "in_stock"; }
ProductSnapshot extract_product_detail(const std::filesystem::path&) { return {}; }
std::vector<SkuTile> extract_sku_tiles(const std::filesystem::path&) { return {}; }
std::vector<SkuTile> capacity_tiles(const std::vector<SkuTile>&) { return {}; }
std::optional<std::int64_t> extract_panel_main_price(const std::filesystem::path&) { return std::nullopt; }
std::vector<SkuQuote> extract_sku_quotes(const std::filesystem::path&) { return {}; }
std::vector<SkuQuote> merge_sku_quotes(const std::vector<SkuQuote>& existing, const std::vector<SkuQuote>&) {
  return existing;
}

}  // namespace qox::scraper
