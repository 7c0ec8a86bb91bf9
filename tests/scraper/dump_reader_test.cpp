// Reading uiautomator dumps: text and geometry helpers, the file queries, and dumps that are
// damaged, hostile or simply large.
#include "agent/scraper/dump_reader.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agent/support/files.hpp"
#include "test_support.hpp"

namespace qox::scraper {
namespace {

using qox::testing::fixture;
using qox::testing::TempDir;
using ::testing::ElementsAre;

// Kept as a plain C string, so it has to be wrapped in std::string before a literal can be
// appended with +, as the tests below do.
constexpr const char* kDeclaration = "<?xml version='1.0' encoding='UTF-8' standalone='yes' ?>";

// Resolves a stored fixture that the tests only read. Dumps that a test needs to build, cut or
// overwrite go through write() instead.
std::filesystem::path dump(const std::string& name) { return fixture("dumps/" + name); }

// Returns the path so that a call can sit directly inside a table of cases. Writing the same name
// again replaces the earlier content, which the re-read tests depend on.
std::filesystem::path write(const TempDir& dir, const std::string& name, const std::string& bytes) {
  const auto path = dir.path() / name;
  support::write_file(path, bytes);
  return path;
}

// The attributes are pasted in verbatim, with no escaping. Callers write entities themselves, and
// can also plant bytes that are not valid UTF-8.
std::string leaf(const std::string& attrs) { return "<node " + attrs + " />"; }

TEST(CleanText, Table) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"removals, no-break space and trim", "\u200B 搜索商品\u00A0 \uFEFF", "搜索商品"},
      {"only blanks and zero-width spaces", "  \u200B \u200B ", ""},
      {"ideographic space collapses", "礼盒\u3000\u3000装", "礼盒 装"},
      {"line breaks and tabs collapse", "第一行\n\r\t第二行", "第一行 第二行"},
      {"zero-width space inside a run", "a \u200B b", "a b"},
      {"zero-width space joins words", "立即\u200B购买", "立即购买"},
      {"middle dot kept", " · ", "·"},
      {"empty", "", ""},
      {"invalid bytes pass through", "a\xff  b", "a\xff b"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_text(c.input), c.expected) << c.name;
}

// Two layers with different strictness. parse_bounds returns whatever runs of digits it finds, be
// it none, two or six, while bounds_center insists on four. The centre uses integer division:
// (0+1080)/2 = 540 and (84+220)/2 = 152, and for [0,0][1,1] the half is dropped, giving 0,0.
TEST(Bounds, ParseAndCentre) {
  EXPECT_THAT(parse_bounds("[0,84][1080,220]"), ElementsAre(0, 84, 1080, 220));
  EXPECT_EQ(bounds_center("[0,84][1080,220]"), (Point{540, 152}));
  EXPECT_EQ(bounds_center("[0,0][1,1]"), (Point{0, 0}));
  EXPECT_THAT(parse_bounds("[-5,0][10,10]"), ElementsAre(5, 0, 10, 10));  // no sign is read
  EXPECT_THAT(parse_bounds("[０,８４][１０８０,２２０]"), ElementsAre(0, 84, 1080, 220));
  EXPECT_THAT(parse_bounds(""), ElementsAre());
  EXPECT_THAT(parse_bounds("[99999999999999999999999,7]"), ElementsAre(INT64_MAX, 7));  // saturates

  // None, three, six and again no numbers. The empty string is an error here, although the file
  // queries below treat an empty bounds attribute as a node without a centre.
  for (const char* bad : {"", "[1,2][3]", "[0,84][1080,220][5,5]", "left top"}) {
    EXPECT_THROW(bounds_center(bad), DumpError) << bad;
  }
}

TEST(Bounds, EdgesNeedFourNumbers) {
  UiNode node;
  node.bounds = {10, 10, 5, 20};
  // The width is 5-10 = -5 and the height 20-10 = 10. The area is reported as 0 rather than -50.
  EXPECT_EQ(node_area(node), 0);  // negative width
  node.bounds = {0, 0, 100, 50};
  EXPECT_EQ(node_area(node), 5000);
  EXPECT_EQ(center_from_node(&node), (Point{50, 25}));
  // A null node has no centre and is not an error, unlike a node whose bounds have the wrong
  // count, which throws below.
  EXPECT_EQ(center_from_node(static_cast<const UiNode*>(nullptr)), std::nullopt);

  node.bounds = {1, 2, 3};
  // x1 fails although the first number is present: the edge accessors check the count of numbers,
  // not just the one they return.
  EXPECT_THROW(node.x1(), DumpError);
  EXPECT_THROW(node.y2(), DumpError);
  EXPECT_THROW(node_area(node), DumpError);
  EXPECT_THROW(center_from_node(&node), DumpError);

  // Beyond int: clamped, and the area does not overflow.
  node.bounds = {0, 0, INT64_MAX, INT64_MAX};
  // The stored numbers are 64-bit while the edges are clamped to the int range, so INT64_MAX reads
  // as 2147483647.
  EXPECT_EQ(node.x2(), INT32_MAX);
  // The product is about 4.6e18, under the 64-bit limit of about 9.2e18. The expected value is
  // widened before multiplying, since int times int would overflow.
  EXPECT_EQ(node_area(node), std::int64_t{INT32_MAX} * INT32_MAX);
}

// The rule is that the actual id ends with the expected one. An expected id may therefore be a
// bare name, a fragment such as "id/tvName" or the full id, and an empty one matches everything.
// The direction matters: "Search" is a tail of "etSearch", but as the actual id it must not match.
TEST(ResourceIdMatches, Table) {
  struct Case {
    const char* actual;
    const char* expected;
    bool matches;
  };
  const Case cases[] = {
      {"com.shizhuang.duapp:id/etSearch", "etSearch", true},
      {"com.shizhuang.duapp:id/etSearchBox", "etSearch", false},
      {"com.shizhuang.duapp:id/etSearch", "com.shizhuang.duapp:id/etSearch", true},
      {"anything", "", true},
      {"", "", true},
      {"", "etSearch", false},
      {"Search", "etSearch", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resource_id_matches(c.actual, c.expected), c.matches) << c.actual << " / " << c.expected;
  }
}

// The result carries the bounds as the raw attribute string, next to the computed centre. That
// keeps three cases apart: no attribute gives no bounds, an empty attribute gives "" and a usable
// one gives its text. Only the last has a centre.
TEST(FindNodeByResourceId, EdgeCases) {
  const auto file = dump("query_edge_cases.xml");

  // The longer etSearchBox comes first in the file but does not end with "etSearch".
  const auto search = find_node_by_resource_id(file, "etSearch");
  // ASSERT rather than EXPECT, because the lines below dereference the optional and must not run
  // when it is empty.
  ASSERT_TRUE(search);
  EXPECT_EQ(search->resource_id, "com.shizhuang.duapp:id/etSearch");
  EXPECT_EQ(search->text, "搜索商品");
  EXPECT_EQ(search->hint, "搜索 商品");
  EXPECT_EQ(search->bounds, "[0,84][1080,220]");
  EXPECT_EQ(search->center, (Point{540, 152}));

  const auto no_bounds = find_node_by_resource_id(file, "tvNoBounds");
  ASSERT_TRUE(no_bounds);
  EXPECT_EQ(no_bounds->text, "货号：A&B-01");
  EXPECT_EQ(no_bounds->bounds, std::nullopt);
  EXPECT_EQ(no_bounds->center, std::nullopt);

  // An empty attribute is tolerated: the node is still found and merely lacks a centre. Other text
  // that does not hold four numbers makes the lookup throw, as MalformedBounds shows.
  const auto empty_bounds = find_node_by_resource_id(file, "tvEmptyBounds");
  ASSERT_TRUE(empty_bounds);
  EXPECT_EQ(empty_bounds->content_desc, "去购买");
  EXPECT_EQ(empty_bounds->bounds, "");
  EXPECT_EQ(empty_bounds->center, std::nullopt);

  // The empty id matches the first node of all; an unknown one matches nothing.
  EXPECT_EQ(find_node_by_resource_id(file, "")->bounds, "[0,0][1080,2400]");
  // An id that is not there is an ordinary answer. DumpError is kept for files that cannot be read
  // or parsed.
  EXPECT_EQ(find_node_by_resource_id(file, "doesNotExist"), std::nullopt);
  // The second window is searched too.
  EXPECT_EQ(find_node_by_resource_id(file, "systemui:id/back")->content_desc, "返回");
}

TEST(CollectUiNodes, EdgeCases) {
  const NodeList nodes = collect_ui_nodes(dump("query_edge_cases.xml"));
  std::vector<std::string> ids;
  for (const auto& n : nodes) ids.push_back(n->resource_id);
  // Nodes without bounds or with empty bounds are left out; document order across windows.
  EXPECT_THAT(ids, ElementsAre("", "com.shizhuang.duapp:id/etSearchBox", "com.shizhuang.duapp:id/etSearch",
                               "com.shizhuang.duapp:id/ivClose", "", "com.shizhuang.duapp:id/buyButton", "",
                               "", "", "com.android.systemui:id/back"));

  // Position 5 is the buyButton entry in the id list above. The fixed indices in this test shift
  // if a node with bounds is added earlier in the fixture.
  const UiNode& buy = *nodes[5];
  EXPECT_EQ(buy.content_desc, "立即购买");
  EXPECT_EQ(buy.class_name, "android.view.ViewGroup");
  EXPECT_TRUE(buy.clickable);
  EXPECT_TRUE(buy.selected);
  // These edges give the centre (700+1060)/2 = 880, (2240+2310)/2 = 2275, which the text query in
  // the next test expects for the same button.
  EXPECT_THAT(buy.bounds, ElementsAre(700, 2240, 1060, 2310));
  EXPECT_EQ(buy.value, std::nullopt);
  EXPECT_EQ(nodes[6]->text, "¥1299");

  // A node with no attributes but bounds reads as all empty and false.
  const UiNode& bare = *nodes[8];
  EXPECT_EQ(bare.text, "");
  EXPECT_EQ(bare.class_name, "");
  EXPECT_FALSE(bare.clickable);
}

// A node is compared by one string: its text, or its description when the text is empty. Equality
// is on the whole string, and any one of the wanted values is enough. Nodes without usable bounds
// yield no point, so their labels count as not found.
TEST(FindNodeCenterAnyText, WholeValueEquality) {
  const auto file = dump("query_edge_cases.xml");
  struct Case {
    std::vector<std::string> values;
    std::optional<Point> expected;
  };
  const Case cases[] = {
      {{"关闭"}, Point{1000, 140}},      // text beats description
      {{"close"}, std::nullopt},         // description only counts when the text is empty
      {{"关闭按"}, std::nullopt},        // no substring match
      {{"立即购买"}, Point{880, 2275}},  // description of a node without text
      {{"去购买"}, std::nullopt},        // that node has empty bounds
      {{"货号：A&B-01"}, std::nullopt},  // that node has no bounds
      {{"nothing", "¥1299"}, Point{183, 1215}},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    // A vector has no stream operator of its own, so PrintToString makes the failing row readable.
    EXPECT_EQ(find_node_center_any_text(file, c.values), c.expected) << ::testing::PrintToString(c.values);
  }
}

// This query searches the file's characters without parsing them. It therefore sees class names,
// descriptions and nodes without bounds, which the label query ignores, but entities stay encoded:
// "A&B" is absent while "A&amp;B" is present. One matching keyword suffices, and an empty list
// matches nothing.
TEST(UiXmlContains, RawText) {
  const auto file = dump("query_edge_cases.xml");
  EXPECT_TRUE(ui_xml_contains(file, {"立即购买"}));  // only in a content-desc
  EXPECT_TRUE(ui_xml_contains(file, {"货号"}));      // only in a node without bounds
  EXPECT_TRUE(ui_xml_contains(file, {"android.widget.EditText"}));
  EXPECT_FALSE(ui_xml_contains(file, {"A&B"}));  // stored as an entity
  EXPECT_TRUE(ui_xml_contains(file, {"A&amp;B"}));
  EXPECT_TRUE(ui_xml_contains(file, {"不在", "etSearchBox"}));
  EXPECT_FALSE(ui_xml_contains(file, {"登录后查看", "拖动滑块"}));
  EXPECT_FALSE(ui_xml_contains(file, {}));
}

// The quirks of real phone dumps: escapes, quoting, extra attributes, several windows.
TEST(RealisticDumps, EscapesAndQuotes) {
  const NodeList nodes = collect_ui_nodes(dump("entities.xml"));
  // The count is asserted because the checks below index into the list, and a shorter one would be
  // read out of range.
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ(nodes[0]->text, "得物 🌿 🌿");  // declared entity, hex and decimal references
  EXPECT_EQ(nodes[0]->content_desc, "第一行 第二行 结尾");
  EXPECT_EQ(nodes[1]->text, "他说 \"好\" & <真的>");
  EXPECT_EQ(nodes[1]->content_desc, "It's");
  EXPECT_EQ(nodes[2]->text, "Valentino&apos;s");  // a double escape decodes once
}

TEST(RealisticDumps, PrettyPrintedDialogWithSeveralWindows) {
  const auto file = dump("sku_panel_dialog_pretty.xml");
  ASSERT_TRUE(is_valid_ui_xml(file));
  const NodeList nodes = collect_ui_nodes(file);
  ASSERT_EQ(nodes.size(), 49u);
  // The tip window (bounds not the full screen) and the navigation bar come after the dialog.
  EXPECT_EQ(nodes[nodes.size() - 7]->text, "Valentino&apos;s 同款 · 限时 🎁 赠礼");
  EXPECT_EQ(nodes.back()->content_desc, "概览");

  // Several tiles share this id; the lookup returns the first in document order, which is 30ml and
  // not one of the selected tiles.
  const auto gift = find_node_by_resource_id(file, "tvName");
  ASSERT_TRUE(gift);
  EXPECT_EQ(gift->text, "30ml");
  std::vector<std::string> tiles;
  for (const auto& n : nodes) {
    // The star folds the selected flag into the text, so one list checks the order, the labels and
    // the selection together.
    if (resource_id_matches(n->resource_id, "id/tvName")) tiles.push_back(n->text + (n->selected ? "*" : ""));
  }
  EXPECT_THAT(tiles,
              ElementsAre("30ml", "50ml", "100ml*", "EDP 浓香*", "EDT 淡香", "\"520限定\" 礼盒", "无礼盒*"));
  // \r\r\n between tags never reaches a value; &#10; inside one is white space.
  EXPECT_TRUE(find_node_center_any_text(file, {"已选：100ml EDP 浓香 无礼盒"}));
  EXPECT_EQ(find_node_by_resource_id(file, "ivOBClose")->center, (Point{1020, 820}));
  // Windows: the dialog, the tip, the navigation bar.
  std::vector<int> windows;
  for (const auto& n : nodes) {
    // A number is added only when it differs from the previous one. The expected 0, 1, 2 therefore
    // also proves that the nodes of a window stay together: a return to window 0 would show up as
    // a fourth entry.
    if (windows.empty() || windows.back() != n->window) windows.push_back(n->window);
  }
  EXPECT_THAT(windows, ElementsAre(0, 1, 2));
  EXPECT_EQ(nodes.back()->window, 2);
}

// The window number is the position of a node's top-level ancestor under the hierarchy, whether or
// not that ancestor has bounds. "x:id/e" has none and is not collected, yet it still takes number
// 2, which its child "f" inherits.
TEST(RealisticDumps, WindowsAreTheTopLevelNodes) {
  TempDir dir;
  const auto file = write(
      dir, "w.xml",
      std::string(kDeclaration) + "<hierarchy rotation=\"0\">" +
          "<node bounds=\"[0,0][9,9]\"><node text=\"a\" bounds=\"[0,0][1,1]\"><node text=\"b\" "
          "bounds=\"[0,0][1,1]\" /></node>" +
          leaf("text=\"c\" resource-id=\"x:id/c\"") + "</node>" + leaf("text=\"d\" bounds=\"[0,0][1,1]\"") +
          "<node resource-id=\"x:id/e\"><node text=\"f\" bounds=\"[0,0][1,1]\" /></node></hierarchy>");
  std::vector<std::pair<std::string, int>> seen;
  for (const auto& n : collect_ui_nodes(file)) seen.emplace_back(n->text, n->window);
  EXPECT_EQ(seen,
            (std::vector<std::pair<std::string, int>>{{"", 0}, {"a", 0}, {"b", 0}, {"d", 1}, {"f", 2}}));
  std::vector<std::pair<std::string, int>> elements;
  // The element list keeps nodes without bounds, so it has seven entries where the collected nodes
  // are five. The two extra are "x:id/c" and "x:id/e".
  for (const auto& e : read_dump_once(file).elements) elements.emplace_back(e.resource_id, e.window);
  EXPECT_EQ(elements, (std::vector<std::pair<std::string, int>>{
                          {"", 0}, {"", 0}, {"", 0}, {"x:id/c", 0}, {"", 1}, {"x:id/e", 2}, {"", 2}}));
}

TEST(RealisticDumps, LargeDetailPage) {
  const auto file = dump("large_detail_page.xml");
  ASSERT_TRUE(is_valid_ui_xml(file));
  const NodeList nodes = collect_ui_nodes(file);
  EXPECT_EQ(nodes.size(), 358u);
  EXPECT_EQ(nodes.front()->class_name, "android.widget.FrameLayout");
  EXPECT_EQ(nodes.back()->resource_id, "com.android.systemui:id/recent_apps");

  const auto buy = find_node_by_resource_id(file, "com.shizhuang.duapp:id/buyButton");
  ASSERT_TRUE(buy);
  EXPECT_EQ(buy->center, (Point{880, 2275}));
  // The label is found 9 pixels above the centre of the button looked up by id, so the two queries
  // land on different nodes that share the same visible purpose.
  EXPECT_EQ(find_node_center_any_text(file, {"立即购买"}), (Point{880, 2266}));
  EXPECT_EQ(find_node_center_any_text(file, {"¥1299"}), (Point{183, 1215}));
  EXPECT_TRUE(find_node_center_any_text(file, {"味道很好闻 留香持久 🌿 瓶子也很精致"}));
  // The file holds a double escape, as the raw search for "&amp;apos;" below confirms. Parsing
  // decodes it once, so the wanted value must contain a literal "&apos;".
  EXPECT_TRUE(find_node_center_any_text(file, {"朋友推荐的 it&apos;s perfect，包装完好"}));
  EXPECT_TRUE(find_node_center_any_text(file, {"第二次回购了😊 比专柜便宜很多"}));
  EXPECT_TRUE(ui_xml_contains(file, {"立即购买"}));
  EXPECT_TRUE(ui_xml_contains(file, {"&amp;apos;"}));
}

// Every query reads the file anew: a later dump written to the same path is what counts.
TEST(FileQueries, NoAnswerComesFromAnEarlierRead) {
  TempDir dir;
  const std::string head = std::string(kDeclaration) + "<hierarchy rotation=\"0\">";
  const auto path =
      write(dir, "popup_check_01.xml",
            head + leaf("text=\"第一次\" resource-id=\"a:id/x\" bounds=\"[0,0][10,10]\"") + "</hierarchy>");
  EXPECT_EQ(find_node_by_resource_id(path, "id/x")->text, "第一次");
  EXPECT_EQ(collect_ui_nodes(path).size(), 1u);
  // The second dump changes both the text and the number of nodes, so a stale answer from either
  // query would be noticed. The added node has an empty text but does have bounds, and so it
  // counts.
  write(dir, "popup_check_01.xml",
        head + leaf("text=\"第二次\" resource-id=\"a:id/x\" bounds=\"[0,0][10,10]\"") +
            leaf("text=\"\" bounds=\"[0,0][2,2]\"") + "</hierarchy>");
  EXPECT_EQ(find_node_by_resource_id(path, "id/x")->text, "第二次");
  EXPECT_EQ(collect_ui_nodes(path).size(), 2u);
}

// Damaged dumps: is_valid_ui_xml answers false where the document is missing, empty or not
// well-formed; every other query fails with DumpError.
TEST(BadDumps, MissingEmptyTruncatedOrNotWellFormed) {
  TempDir dir;
  // Source for the two cut files. The halfway cut must fall between characters: if a change to the
  // fixture moved it into a multi-byte one, the validity check would throw for bad UTF-8 instead
  // of answering false.
  const std::string large = support::read_file(dump("large_detail_page.xml"));
  struct Case {
    std::string name;
    std::filesystem::path path;
  };
  // The order matters, because the checks after the loop pick the missing, empty and text-only
  // files by index 0, 1 and 5. The last two rows expect entity tricks to be refused as not
  // well-formed, not expanded.
  const Case cases[] = {
      {"missing", dir.path() / "never_written.xml"},
      {"empty", write(dir, "empty.xml", "")},
      {"root only", write(dir, "root_only.xml", std::string(kDeclaration) + "<hierarchy rotation=\"0\">")},
      {"cut inside a value", write(dir, "cut1.xml", large.substr(0, large.size() / 2))},
      {"cut before the root end", write(dir, "cut2.xml", large.substr(0, large.size() - 3))},
      {"text only", write(dir, "text.xml", "ERROR: could not get idle state.")},
      {"two roots", write(dir, "two_roots.xml", "<hierarchy/><hierarchy/>")},
      {"unclosed node", write(dir, "unclosed.xml", "<hierarchy><node bounds=\"[0,0][1,1]\"></hierarchy>")},
      {"duplicate attribute", write(dir, "dup.xml", "<hierarchy><node text=\"a\" text=\"b\"/></hierarchy>")},
      {"undefined entity", write(dir, "undef.xml", "<hierarchy><node text=\"&nbsp;\"/></hierarchy>")},
      {"external entity in an attribute", dump("external_entity.xml")},
      {"billion laughs", dump("billion_laughs.xml")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(is_valid_ui_xml(c.path));
    EXPECT_THROW(collect_ui_nodes(c.path), DumpError);
    EXPECT_THROW(find_node_by_resource_id(c.path, "x"), DumpError);
    EXPECT_THROW(find_node_center_any_text(c.path, {"x"}), DumpError);
  }
  // The raw keyword test parses nothing: only a missing file is an error for it.
  EXPECT_THROW(ui_xml_contains(cases[0].path, {"x"}), DumpError);
  // An empty file can be read, so it simply contains no keyword.
  EXPECT_FALSE(ui_xml_contains(cases[1].path, {"x"}));
  EXPECT_TRUE(ui_xml_contains(cases[5].path, {"idle state"}));
}

// Bad encoding is stricter than bad XML. Even the validity check throws instead of answering
// false, and so does the raw keyword search, which otherwise accepts text that is not XML.
TEST(BadDumps, NotUtf8IsAnErrorForEveryQuery) {
  TempDir dir;
  const std::string head = std::string(kDeclaration) + "<hierarchy rotation=\"0\">";
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The rows cover different ways to break UTF-8: \xe6\x90 lacks its third byte, \xc0\xaf spells
  // "/" in two bytes instead of one, and \xed\xa0\x80 encodes the surrogate U+D800. The row with
  // the bad byte in a comment shows that the whole file is checked, not just the attribute values.
  const Case cases[] = {
      {"Latin-1 byte in a value", head + leaf("text=\"caf\xe9\" bounds=\"[0,0][1,1]\"") + "</hierarchy>"},
      {"declared Latin-1",
       "<?xml version='1.0' encoding='ISO-8859-1'?><hierarchy><node text=\"\xe9\"/></hierarchy>"},
      {"cut multi-byte character", head + leaf("text=\"\xe6\x90\" bounds=\"[0,0][1,1]\"") + "</hierarchy>"},
      {"overlong form", head + leaf("text=\"\xc0\xaf\"") + "</hierarchy>"},
      {"encoded surrogate", head + leaf("text=\"\xed\xa0\x80\"") + "</hierarchy>"},
      {"outside any node",
       head + "<!-- \xff -->" + leaf("text=\"ok\" bounds=\"[0,0][1,1]\"") + "</hierarchy>"},
      {"not even XML", "\xff\xfe<\x00h\x00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = write(dir, "dump.xml", c.bytes);
    EXPECT_THROW(is_valid_ui_xml(path), DumpError);
    EXPECT_THROW(collect_ui_nodes(path), DumpError);
    // The empty id would match the first node of any readable dump, so nothing but a failed read
    // can make this throw.
    EXPECT_THROW(find_node_by_resource_id(path, ""), DumpError);
    EXPECT_THROW(find_node_center_any_text(path, {"ok"}), DumpError);
    EXPECT_THROW(ui_xml_contains(path, {"ok"}), DumpError);
  }
}

// The bytes are read as UTF-8 whatever the declaration says.
TEST(BadDumps, EncodingDeclarationDoesNotChangeTheReading) {
  TempDir dir;
  // Read as Latin-1, the two characters would turn into six, one for each byte. The text coming
  // back unchanged proves that the declaration was ignored.
  const auto path = write(dir, "latin1_declared.xml",
                          "<?xml version='1.0' encoding='ISO-8859-1'?><hierarchy>" +
                              leaf("text=\"搜索\" bounds=\"[0,0][1,1]\"") + "</hierarchy>");
  EXPECT_TRUE(is_valid_ui_xml(path));
  EXPECT_EQ(collect_ui_nodes(path).at(0)->text, "搜索");
}

TEST(BadDumps, UnreadableFileIsAnErrorEvenForTheValidityCheck) {
  TempDir dir;
  // A directory exists under the dump's name, so this is not the missing-file case, for which the
  // validity check answers false. Something is there but cannot be read, and that is an error.
  const auto folder = dir.path() / "dump.xml";
  std::filesystem::create_directory(folder);
  EXPECT_THROW(is_valid_ui_xml(folder), DumpError);
  EXPECT_THROW(collect_ui_nodes(folder), DumpError);
  EXPECT_THROW(ui_xml_contains(folder, {"x"}), DumpError);
}

// uiautomator writes four numbers; anything else is read as given and fails only where the
// edges are needed.
TEST(BadDumps, MalformedBounds) {
  const auto file = dump("malformed_bounds.xml");
  const NodeList nodes = collect_ui_nodes(file);
  ASSERT_EQ(nodes.size(), 6u);
  EXPECT_THAT(nodes[0]->bounds, ElementsAre(1, 2, 3));
  EXPECT_THAT(nodes[1]->bounds, ElementsAre(0, 84, 1080, 220, 5, 5));
  EXPECT_THAT(nodes[2]->bounds, ElementsAre(5, 0, 10, 10));
  EXPECT_THAT(nodes[3]->bounds, ElementsAre(0, 84, 1080, 220));
  EXPECT_THAT(nodes[4]->bounds, ElementsAre());
  EXPECT_THAT(nodes[5]->bounds, ElementsAre(INT64_MAX, 0, 4294967296, 1));
  // Three, six and no numbers: the edges need exactly four, and surplus numbers are refused rather
  // than dropped.
  for (int i : {0, 1, 4}) EXPECT_THROW(nodes[i]->x1(), DumpError) << nodes[i]->text;
  // The parser keeps the saturated 64-bit value, and the clamp to int happens only when the edge
  // is read.
  EXPECT_EQ(nodes[5]->x1(), INT32_MAX);

  // The lookup computes a centre for the node it returns, so a matching node with a wrong count of
  // numbers makes the whole query throw.
  EXPECT_THROW(find_node_by_resource_id(file, "id/three"), DumpError);
  EXPECT_THROW(find_node_by_resource_id(file, "id/words"), DumpError);
  // With the sign ignored the edges are 5, 0, 10, 10, and the centre is 15/2 = 7 and 10/2 = 5.
  EXPECT_EQ(find_node_by_resource_id(file, "id/minus")->center, (Point{7, 5}));
  EXPECT_EQ(find_node_by_resource_id(file, "id/fullwidth")->center, (Point{540, 152}));
  EXPECT_THROW(find_node_center_any_text(file, {"六个数"}), DumpError);
  EXPECT_EQ(find_node_center_any_text(file, {"全角"}), (Point{540, 152}));
}

// Nesting this deep would exhaust the stack of code that recurses once per level with large
// frames. The test covers parsing, walking and searching, and then the error path at the same
// depth.
TEST(BadDumps, TenThousandLevelsDeep) {
  TempDir dir;
  constexpr int kDepth = 10'000;
  std::string xml = std::string(kDeclaration) + "<hierarchy rotation=\"0\">";
  for (int i = 0; i < kDepth; ++i) {
    // Each level gets its own text, id and right edge i+1, so a result can be traced to its depth:
    // level 9999 ends at 10000.
    xml += "<node index=\"0\" text=\"d" + std::to_string(i) + "\" resource-id=\"a:id/n" + std::to_string(i) +
           "\" bounds=\"[0,0][" + std::to_string(i + 1) + ",1]\">";
  }
  // Copied before the closing tags are added, so the same string later serves as a dump cut off at
  // its deepest point.
  const std::string open_only = xml;
  for (int i = 0; i < kDepth; ++i) xml += "</node>";
  xml += "</hierarchy>";
  const auto path = write(dir, "deep.xml", xml);

  ASSERT_TRUE(is_valid_ui_xml(path));
  const NodeList nodes = collect_ui_nodes(path);
  ASSERT_EQ(nodes.size(), static_cast<std::size_t>(kDepth));
  EXPECT_EQ(nodes.front()->text, "d0");  // parents before their children
  EXPECT_EQ(nodes.back()->text, "d9999");
  EXPECT_EQ(find_node_by_resource_id(path, "id/n9999")->bounds, "[0,0][10000,1]");

  const auto cut = write(dir, "deep_cut.xml", open_only);
  EXPECT_FALSE(is_valid_ui_xml(cut));
  EXPECT_THROW(collect_ui_nodes(cut), DumpError);
}

TEST(BadDumps, TenMegabytes) {
  TempDir dir;
  std::string xml =
      std::string(kDeclaration) + "<hierarchy rotation=\"0\"><node index=\"0\" bounds=\"[0,0][1080,2400]\">";
  int count = 0;
  // The loop stops on size, not on a number of rows, so the expectations below are worked out from
  // count.
  while (xml.size() < 10 * 1024 * 1024) {
    // The number runs through the text, id and bounds, which makes rows distinguishable. The price
    // cycles from 100 to 999: row 900 is back at ¥100.
    xml +=
        leaf("index=\"" + std::to_string(count) + "\" text=\"商品 " + std::to_string(count) + " ¥" +
             std::to_string(100 + count % 900) + "\" resource-id=\"com.shizhuang.duapp:id/item" +
             std::to_string(count) +
             "\" class=\"android.widget.TextView\" package=\"com.shizhuang.duapp\" content-desc=\"\" "
             "checkable=\"false\" checked=\"false\" clickable=\"true\" enabled=\"true\" focusable=\"true\" "
             "focused=\"false\" scrollable=\"false\" long-clickable=\"false\" password=\"false\" "
             "selected=\"false\" bounds=\"[0," +
             std::to_string(count) + "][1080," + std::to_string(count + 80) + "]\"");
    ++count;
  }
  xml += "</node></hierarchy>";
  const auto path = write(dir, "huge.xml", xml);

  EXPECT_TRUE(is_valid_ui_xml(path));
  // The extra one is the enclosing node, which has bounds of its own.
  EXPECT_EQ(collect_ui_nodes(path).size(), static_cast<std::size_t>(count) + 1);
  // The last row is the worst case, since the search has to pass all the others first. The full id
  // is used, so no other row can end with it.
  const std::string last = "com.shizhuang.duapp:id/item" + std::to_string(count - 1);
  const auto hit = find_node_by_resource_id(path, last);
  ASSERT_TRUE(hit);
  // Repeats the formula of the generating loop for row count-1; the two must be changed together.
  EXPECT_EQ(hit->text, "商品 " + std::to_string(count - 1) + " ¥" + std::to_string(100 + (count - 1) % 900));
  EXPECT_TRUE(ui_xml_contains(path, {last}));
}

}  // namespace
}  // namespace qox::scraper
