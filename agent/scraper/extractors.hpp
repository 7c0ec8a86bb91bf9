#pragma once
// The extractors' package interface: what the navigation flow and tools read from dumps.
#include "agent/scraper/extractors/common.hpp"  // IWYU pragma: export
#include "agent/scraper/extractors/dewu.hpp"    // IWYU pragma: export

namespace qox::scraper::extractors {

using qox::scraper::extract_product_detail;
using qox::scraper::extract_search_results;
using qox::scraper::extract_sku_quotes;
using qox::scraper::merge_sku_quotes;
using qox::scraper::pick_best_match;

}  // namespace qox::scraper::extractors
