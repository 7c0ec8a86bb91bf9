#include "agent/scraper/extractors/node_filters.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <tuple>

namespace qox::scraper {

NodeList nodes_with_value(const std::filesystem::path& ui_file) {
  NodeList out;
  for (const NodePtr& node : collect_ui_nodes(ui_file)) {
    if (node->text.empty() && node->content_desc.empty()) continue;
    // A fresh record carrying its value: these are the records that every later filter hands
    // back by identity.
    auto with_value = std::make_shared<UiNode>(*node);
    with_value->value = node->text.empty() ? node->content_desc : node->text;
    out.push_back(std::move(with_value));
  }
  return out;
}

bool match_any_resource_id(const UiNode& node, const std::vector<std::string>& resource_ids) {
  return std::any_of(resource_ids.begin(), resource_ids.end(),
                     [&](const std::string& id) { return resource_id_matches(node.resource_id, id); });
}

NodeList find_nodes_by_resource_ids(const NodeList& nodes, const std::vector<std::string>& resource_ids) {
  NodeList out;
  for (const NodePtr& node : nodes) {
    if (match_any_resource_id(*node, resource_ids)) out.push_back(node);
  }
  return out;
}

ColumnSplit split_columns(const NodeList& nodes, int split_x) {
  ColumnSplit split;
  for (const NodePtr& node : nodes) (node->x1() < split_x ? split.left : split.right).push_back(node);
  const auto by_top = [](const NodePtr& a, const NodePtr& b) { return a->y1() < b->y1(); };
  std::stable_sort(split.left.begin(), split.left.end(), by_top);
  std::stable_sort(split.right.begin(), split.right.end(), by_top);
  return split;
}

NodeList nodes_within(const NodeList& nodes, int x_min, int x_max, int y_min, int y_max) {
  NodeList out;
  for (const NodePtr& node : nodes) {
    // Only the top edge decides the vertical fit: a tile whose lower part runs past the band
    // still belongs to it.
    if (node->x1() >= x_min && node->x2() <= x_max && node->y1() >= y_min && node->y1() < y_max) {
      out.push_back(node);
    }
  }
  return out;
}

NodeList dedupe_by_signature(const NodeList& nodes) {
  // Edges are read once up front, so a malformed record fails before any sorting happens.
  struct Keyed {
    NodePtr node;
    int x1, y1, x2, y2;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(nodes.size());
  for (const NodePtr& node : nodes) keyed.push_back({node, node->x1(), node->y1(), node->x2(), node->y2()});
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    return std::tie(a.y1, a.x1) < std::tie(b.y1, b.x1);
  });

  using Signature = std::tuple<std::optional<std::string>, int, int, int, int>;
  std::set<Signature> seen;
  NodeList out;
  for (const Keyed& k : keyed) {
    if (seen.emplace(k.node->value, k.x1, k.y1, k.x2, k.y2).second) out.push_back(k.node);
  }
  return out;
}

}  // namespace qox::scraper
