#pragma once
// The scrape driver's old name, kept only while the node core moves to the new names; it goes with
// its last user.
#include "agent/scraper/scrape_driver.hpp"

namespace qox::scraper {
inline Json snapshot_to_dict(const ProductSnapshot& snapshot) { return snapshot_json(snapshot); }
}  // namespace qox::scraper
