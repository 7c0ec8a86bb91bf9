// Filters over node records: they hand back the very records they were given.
#include "agent/scraper/extractors/node_filters.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace qox::scraper {
namespace {

using qox::testing::fixture;
using ::testing::ElementsAre;

NodePtr make(int x1, int y1, int x2, int y2, std::optional<std::string> value = std::nullopt,
             std::string resource_id = "") {
  auto n = std::make_shared<UiNode>();
  n->bounds = {x1, y1, x2, y2};
  n->value = std::move(value);
  n->text = n->value.value_or("");
  n->resource_id = std::move(resource_id);
  return n;
}

TEST(NodesWithValue, TextElseDescriptionAndOnlyNodesWithBounds) {
  const auto file = fixture("dumps/query_edge_cases.xml");
  const NodeList nodes = nodes_with_value(file);
  std::vector<std::string> values;
  for (const auto& n : nodes) values.push_back(n->value.value_or("<unset>"));
  // No node without bounds or with empty bounds ("货号…", "去购买"), none with only blanks.
  EXPECT_THAT(values, ElementsAre("搜索商品", "关闭", "关闭按钮", "立即购买", "¥1299", "返回"));
  EXPECT_EQ(nodes[1]->content_desc, "close");  // the record keeps both fields

  // Every call reads afresh and makes new records.
  const NodeList again = nodes_with_value(file);
  ASSERT_EQ(again.size(), nodes.size());
  EXPECT_NE(again[0], nodes[0]);
}

TEST(NodesWithValue, LargeDetailPage) {
  const NodeList nodes = nodes_with_value(fixture("dumps/large_detail_page.xml"));
  EXPECT_EQ(nodes.size(), 122u);
  for (const auto& n : nodes) ASSERT_FALSE(n->value->empty());
  EXPECT_EQ(nodes.front()->value, "返回");
  EXPECT_EQ(nodes.back()->value, "概览");
}

// Later Parts tell records apart by identity, so every filter must return the same pointers.
TEST(Filters, KeepIdentity) {
  const NodeList nodes = nodes_with_value(fixture("dumps/large_detail_page.xml"));
  const std::set<const UiNode*> originals = [&] {
    std::set<const UiNode*> s;
    for (const auto& n : nodes) s.insert(n.get());
    return s;
  }();
  const auto all_original = [&](const NodeList& list) {
    return std::all_of(list.begin(), list.end(),
                       [&](const NodePtr& n) { return originals.count(n.get()) == 1; });
  };
  const ColumnSplit split = split_columns(nodes, 540);
  EXPECT_EQ(split.left.size() + split.right.size(), nodes.size());
  EXPECT_TRUE(all_original(split.left));
  EXPECT_TRUE(all_original(split.right));
  EXPECT_TRUE(all_original(nodes_within(nodes, 0, 1080, 1150, 1400)));
  EXPECT_TRUE(all_original(dedupe_by_signature(nodes)));
  const NodeList bar = find_nodes_by_resource_ids(nodes, {"id/back", "id/home", "id/recent_apps"});
  EXPECT_EQ(bar.size(), 3u);
  EXPECT_TRUE(all_original(bar));
}

TEST(ResourceIdFilters, Table) {
  const NodePtr a = make(0, 0, 1, 1, "a", "com.shizhuang.duapp:id/tvName");
  const NodePtr b = make(0, 0, 1, 1, "b", "com.shizhuang.duapp:id/tvPrice");
  const NodePtr c = make(0, 0, 1, 1, "c", "com.shizhuang.duapp:id/tvMlPrice");
  const NodeList nodes = {c, a, b};
  EXPECT_TRUE(match_any_resource_id(*a, {"x", "id/tvName"}));
  EXPECT_FALSE(match_any_resource_id(*a, {}));
  EXPECT_TRUE(match_any_resource_id(*a, {""}));
  // A suffix match: "Price" ends both price ids, "tvPrice" only one of them; input order is kept.
  EXPECT_THAT(find_nodes_by_resource_ids(nodes, {"Price"}), ElementsAre(c, b));
  EXPECT_THAT(find_nodes_by_resource_ids(nodes, {"tvPrice"}), ElementsAre(b));
  EXPECT_THAT(find_nodes_by_resource_ids(nodes, {"id/tvPrice", "id/tvName"}), ElementsAre(a, b));
  EXPECT_THAT(find_nodes_by_resource_ids(nodes, {}), ElementsAre());
}

TEST(SplitColumns, BoundaryAndStableOrder) {
  const NodePtr left_low = make(539, 900, 1000, 950);
  const NodePtr right_edge = make(540, 300, 1000, 350);
  const NodePtr left_high_1 = make(24, 300, 500, 350, "first");
  const NodePtr left_high_2 = make(100, 300, 500, 350, "second");
  const ColumnSplit split = split_columns({left_low, right_edge, left_high_1, left_high_2}, 540);
  EXPECT_THAT(split.left, ElementsAre(left_high_1, left_high_2, left_low));
  EXPECT_THAT(split.right, ElementsAre(right_edge));
}

TEST(NodesWithin, TopEdgeDecidesVertically) {
  const NodePtr tall = make(0, 320, 540, 800);      // bottom past the band: kept
  const NodePtr at_limit = make(0, 720, 540, 760);  // y1 == y_max: dropped
  const NodePtr too_wide = make(0, 400, 541, 450);  // x2 == 541: dropped
  const NodePtr above = make(0, 319, 540, 400);     // y1 below y_min: dropped
  const NodePtr left_out = make(-1, 400, 100, 450);
  const NodePtr inside = make(10, 500, 100, 550);
  EXPECT_THAT(nodes_within({tall, at_limit, too_wide, above, inside}, 0, 540, 320, 720),
              ElementsAre(tall, inside));
  // parse_bounds never yields negatives; a hand-made record with one is simply compared.
  EXPECT_THAT(nodes_within({left_out}, 0, 540, 320, 720), ElementsAre());
}

TEST(DedupeBySignature, Table) {
  const NodePtr a = make(10, 100, 50, 150, "¥899");
  const NodePtr a_copy = make(10, 100, 50, 150, "¥899");
  const NodePtr other_value = make(10, 100, 50, 150, "¥999");
  const NodePtr no_value = make(10, 100, 50, 150);
  const NodePtr empty_value = make(10, 100, 50, 150, "");
  const NodePtr higher = make(500, 20, 600, 60, "¥899");
  const NodePtr same_top_left = make(0, 100, 5, 150, "x");
  const NodePtr same_top_left_2 = make(0, 100, 6, 150, "y");

  EXPECT_THAT(dedupe_by_signature({a, a_copy}), ElementsAre(a));
  EXPECT_THAT(dedupe_by_signature({a, other_value}), ElementsAre(a, other_value));
  // No value and an empty value are different signatures.
  EXPECT_THAT(dedupe_by_signature({no_value, empty_value, no_value}), ElementsAre(no_value, empty_value));
  // Sorted by (y1, x1); equal keys keep their input order.
  EXPECT_THAT(dedupe_by_signature({a, same_top_left_2, higher, same_top_left}),
              ElementsAre(higher, same_top_left_2, same_top_left, a));
  EXPECT_THAT(dedupe_by_signature({}), ElementsAre());
}

TEST(Filters, MalformedBoundsFailClearly) {
  auto broken = std::make_shared<UiNode>();
  broken->bounds = {1, 2, 3};
  const NodeList nodes = {make(0, 0, 1, 1), broken};
  EXPECT_THROW(split_columns(nodes, 540), DumpError);
  EXPECT_THROW(nodes_within(nodes, 0, 1080, 0, 2400), DumpError);
  EXPECT_THROW(dedupe_by_signature(nodes), DumpError);
  EXPECT_THAT(find_nodes_by_resource_ids(nodes, {""}), ElementsAre(nodes[0], nodes[1]));  // no edges needed
}

}  // namespace
}  // namespace qox::scraper
