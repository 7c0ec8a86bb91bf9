#pragma once
// Reading uiautomator dumps. Every query reads and parses the file afresh: later dumps of an
// attempt overwrite the same path, so no answer may come from an earlier read.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qox::scraper {

// A dump that cannot be read: missing or unreadable file, bytes that are not UTF-8, XML that is
// not well-formed (except for is_valid_ui_xml), bounds without four numbers where x1..y2 are needed.
class DumpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The largest UI dump read. A phone's dump of the busiest page is a few hundred KB; a larger file
// in an attempt folder was not made by uiautomator (or was put there), and is refused unread.
inline constexpr std::size_t MAX_UI_DUMP_BYTES = 16 * 1024 * 1024;

struct Point {
  int x = 0;
  int y = 0;
  bool operator==(const Point&) const = default;
};

// One `node` element with bounds.
struct UiNode {
  std::string text;          // cleaned
  std::string content_desc;  // cleaned
  std::string resource_id;   // unchanged
  std::string class_name;    // unchanged
  std::string package;       // unchanged: the app that drew the node (the system draws its bars)
  bool clickable = false;
  bool selected = false;
  bool checked = false;              // a checkable view (a tile drawn as a check box) that is on
  bool scrollable = false;           // a view that scrolls its content (a row of tiles, a list)
  std::vector<std::int64_t> bounds;  // parse_bounds of the attribute; normally x1, y1, x2, y2
  std::optional<std::string> value;  // set by nodes_with_value: text, else content_desc
  // Index of the window the node lies in: the top-level `node` elements of a dump, counted from
  // 0 in document order, are its windows (the app's page, a dialog over it, the system bars).
  int window = 0;

  // The four edges; throw DumpError when `bounds` does not hold exactly four numbers.
  int x1() const;
  int y1() const;
  int x2() const;
  int y2() const;
};

// The node's value: the `value` nodes_with_value set, else its text, else its description.
const std::string& node_value(const UiNode& node);
// The node's value equals one of `values` (whole-text equality, no case folding).
bool node_value_in(const UiNode& node, const std::vector<std::string>& values);

// Records are shared, never copied: list filters hand back the very pointers they were given,
// so identity (pointer equality) survives every filter.
using NodePtr = std::shared_ptr<const UiNode>;
using NodeList = std::vector<NodePtr>;

// Result of find_node_by_resource_id.
struct ResourceIdLookup {
  std::string text;                   // cleaned
  std::string hint;                   // cleaned
  std::string content_desc;           // cleaned
  std::optional<std::string> bounds;  // raw attribute text; absent without the attribute
  std::optional<Point> center;        // absent when the bounds text is absent or empty
  std::string resource_id;            // the node's own full id
  bool focused = false;               // the `focused` attribute is "true" (a field taking input)
};

// Removes U+200B and U+FEFF, turns U+00A0 into a blank, collapses runs of Unicode white space
// into one blank and trims.
std::string clean_text(std::string_view value);
// Every maximal run of Unicode decimal digits, in order, as integers (saturating).
std::vector<std::int64_t> parse_bounds(std::string_view raw_bounds);
// ((x1 + x2) / 2, (y1 + y2) / 2) rounded down; DumpError without four numbers.
Point bounds_center(std::string_view raw_bounds);
std::optional<Point> center_from_node(const UiNode* node);
inline std::optional<Point> center_from_node(const NodePtr& node) { return center_from_node(node.get()); }
// max(0, x2 - x1) * max(0, y2 - y1).
std::int64_t node_area(const UiNode& node);
// `actual` equals `expected` or ends with it.
bool resource_id_matches(std::string_view actual, std::string_view expected);

// File queries. All throw DumpError for a missing or unreadable file, anything but a regular file,
// a file over MAX_UI_DUMP_BYTES, non-UTF-8 bytes or malformed XML, except is_valid_ui_xml as
// documented.
std::optional<ResourceIdLookup> find_node_by_resource_id(const std::filesystem::path& ui_file,
                                                         std::string_view resource_id);
// One record per `node` with a non-empty bounds attribute, in document order.
NodeList collect_ui_nodes(const std::filesystem::path& ui_file);
// Centre of the first node whose value (text, else description) equals one of `values`.
std::optional<Point> find_node_center_any_text(const std::filesystem::path& ui_file,
                                               const std::vector<std::string>& values);
// False for a missing or 0-byte file and for XML that is not well-formed; throws DumpError for
// an unreadable or refused file or bytes that are not UTF-8.
bool is_valid_ui_xml(const std::filesystem::path& filename);
// Substring test on the raw file text (no XML parsing); false without keywords.
bool ui_xml_contains(const std::filesystem::path& ui_file, const std::vector<std::string>& keywords);

// One read and one parse of a dump, for a caller that asks several questions of the same screen:
// the raw text, every `node` element's id and raw bounds in document order (nodes without bounds
// included), and the records collect_ui_nodes would give. Fails as the file queries do.
struct DumpReading {
  struct Element {
    std::string resource_id;            // unchanged; "" when absent
    std::optional<std::string> bounds;  // raw attribute text; absent without the attribute
    int window = 0;                     // as UiNode::window
  };
  std::string text;
  std::vector<Element> elements;
  NodeList bounded;
};
DumpReading read_dump_once(const std::filesystem::path& ui_file);

}  // namespace qox::scraper
