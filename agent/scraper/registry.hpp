#pragma once
// Source name -> price source. One shared instance per source serves every scrape.
#include <memory>
#include <string>

#include "agent/scraper/price_source.hpp"

namespace qox::scraper {

// Throws std::runtime_error "不支持的采集源: {source_name}" for a name without an entry.
std::shared_ptr<PriceSource> get_source(const std::string& source_name);

namespace testing {
// Test seam: adds (or replaces) a source under its name. Production code never calls it.
void register_source(std::shared_ptr<PriceSource> source);
// Test seam: removes a source registered by a test.
void unregister_source(const std::string& source_name);
}  // namespace testing

}  // namespace qox::scraper
