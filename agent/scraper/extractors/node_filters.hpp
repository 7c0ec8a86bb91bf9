#pragma once
// Filters over node records already read. They return the very records they were given.
#include <filesystem>
#include <string>
#include <vector>

#include "agent/scraper/dump_reader.hpp"

namespace qox::scraper {

struct ColumnSplit {
  NodeList left;
  NodeList right;
};

// The records of collect_ui_nodes with a non-empty text or description, `value` set.
NodeList nodes_with_value(const std::filesystem::path& ui_file);
bool match_any_resource_id(const UiNode& node, const std::vector<std::string>& resource_ids);
NodeList find_nodes_by_resource_ids(const NodeList& nodes, const std::vector<std::string>& resource_ids);
// x1 < split_x goes left; each side stably sorted by y1.
ColumnSplit split_columns(const NodeList& nodes, int split_x);
// x1 >= x_min, x2 <= x_max, y_min <= y1 < y_max; input order.
NodeList nodes_within(const NodeList& nodes, int x_min, int x_max, int y_min, int y_max);
// Stable sort by (y1, x1), then the first of each (value, x1, y1, x2, y2).
NodeList dedupe_by_signature(const NodeList& nodes);

}  // namespace qox::scraper
