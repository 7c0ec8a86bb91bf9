#include "agent/scraper/dump_reader.hpp"

#include <expat.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <exception>
#include <limits>
#include <system_error>
#include <type_traits>
#include <utility>

#include "agent/support/files.hpp"
#include "agent/support/text.hpp"

namespace qox::scraper {
namespace {

// The attributes of one `node` element as expat hands them over (entities already decoded);
// nullptr where the attribute is absent. Valid only during the visit.
struct RawNode {
  const char* text = nullptr;
  const char* hint = nullptr;
  const char* content_desc = nullptr;
  const char* resource_id = nullptr;
  const char* class_name = nullptr;
  const char* package = nullptr;
  const char* clickable = nullptr;
  const char* selected = nullptr;
  const char* checked = nullptr;
  const char* scrollable = nullptr;
  const char* focused = nullptr;
  const char* bounds = nullptr;
  int window = 0;  // index of the top-level `node` (window) the element lies in
};

RawNode read_attributes(const XML_Char** atts) {
  RawNode node;
  for (const XML_Char** a = atts; a[0] != nullptr; a += 2) {
    const char* name = a[0];
    const char* value = a[1];
    if (std::strcmp(name, "text") == 0) {
      node.text = value;
    } else if (std::strcmp(name, "hint") == 0) {
      node.hint = value;
    } else if (std::strcmp(name, "content-desc") == 0) {
      node.content_desc = value;
    } else if (std::strcmp(name, "resource-id") == 0) {
      node.resource_id = value;
    } else if (std::strcmp(name, "class") == 0) {
      node.class_name = value;
    } else if (std::strcmp(name, "package") == 0) {
      node.package = value;
    } else if (std::strcmp(name, "clickable") == 0) {
      node.clickable = value;
    } else if (std::strcmp(name, "selected") == 0) {
      node.selected = value;
    } else if (std::strcmp(name, "checked") == 0) {
      node.checked = value;
    } else if (std::strcmp(name, "scrollable") == 0) {
      node.scrollable = value;
    } else if (std::strcmp(name, "focused") == 0) {
      node.focused = value;
    } else if (std::strcmp(name, "bounds") == 0) {
      node.bounds = value;
    }
  }
  return node;
}

std::string_view or_empty(const char* s) { return s == nullptr ? std::string_view{} : std::string_view{s}; }

// Reads the whole dump and insists on UTF-8. Both failures are DumpError.
std::string read_dump(const std::filesystem::path& path) {
  std::string bytes;
  try {
    bytes = support::read_regular_file(path, MAX_UI_DUMP_BYTES);
  } catch (const std::exception& e) {
    throw DumpError(std::string("cannot read UI dump: ") + e.what());
  }
  if (!support::is_valid_utf8(bytes)) throw DumpError("UI dump is not valid UTF-8: " + path.string());
  return bytes;
}

struct ParseOutcome {
  bool ok = true;
  std::string error;  // expat's reason with line and column when !ok
};

// Parses the whole document with expat and calls visit(const RawNode&) for every element named
// `node`, in document order. Expat is a streaming parser with its own explicit stack, so a dump
// nested 10,000 levels deep costs no C++ stack; the handler keeps no state of its own either.
// Exceptions from the visitor must not unwind through expat's C frames: they are parked, the
// parser is stopped, and they are rethrown here.
template <typename Visit>
ParseOutcome parse_nodes(const std::string& xml, Visit&& visit) {
  using Visitor = std::remove_reference_t<Visit>;
  struct Context {
    Visitor* visit;
    XML_Parser parser;
    std::exception_ptr failure;
    int depth = 0;    // `node` elements open around the current one
    int windows = 0;  // top-level `node` elements seen so far
  };
  // The bytes are already known to be UTF-8; forcing the decoder keeps a stray encoding
  // declaration from changing how they are read.
  XML_Parser parser = XML_ParserCreate("UTF-8");
  if (parser == nullptr) throw std::bad_alloc();
  struct Free {
    XML_Parser p;
    ~Free() { XML_ParserFree(p); }
  } free_parser{parser};

  // No external or parameter entities are ever loaded; expat (2.4+) also caps the amplification
  // of internal entities, which stops "billion laughs" documents with a parse error.
  XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);

  Context context{&visit, parser, nullptr};
  XML_SetUserData(parser, &context);
  XML_SetStartElementHandler(parser, [](void* user, const XML_Char* name, const XML_Char** atts) {
    auto* ctx = static_cast<Context*>(user);
    if (std::strcmp(name, "node") != 0) return;
    // Each `node` directly under the hierarchy is one window (the app, a dialog, the system bars).
    if (ctx->depth++ == 0) ++ctx->windows;
    try {
      RawNode raw = read_attributes(atts);
      raw.window = ctx->windows - 1;
      (*ctx->visit)(raw);
    } catch (...) {
      ctx->failure = std::current_exception();
      XML_StopParser(ctx->parser, XML_FALSE);
    }
  });
  XML_SetEndElementHandler(parser, [](void* user, const XML_Char* name) {
    auto* ctx = static_cast<Context*>(user);
    if (std::strcmp(name, "node") == 0 && ctx->depth > 0) --ctx->depth;
  });

  // One call for the whole text where expat's int length allows: splitting a long token across
  // calls makes expat 2.5 re-scan it on every call.
  constexpr std::size_t kMaxChunk = 1u << 30;
  std::size_t offset = 0;
  XML_Status status = XML_STATUS_OK;
  do {
    const std::size_t n = std::min(kMaxChunk, xml.size() - offset);
    const bool last = offset + n == xml.size();
    status = XML_Parse(parser, xml.data() + offset, static_cast<int>(n), last ? XML_TRUE : XML_FALSE);
    offset += n;
  } while (status == XML_STATUS_OK && offset < xml.size());

  if (context.failure) std::rethrow_exception(context.failure);
  if (status != XML_STATUS_OK) {
    ParseOutcome outcome;
    outcome.ok = false;
    outcome.error = std::string(XML_ErrorString(XML_GetErrorCode(parser))) + " at line " +
                    std::to_string(XML_GetCurrentLineNumber(parser)) + ", column " +
                    std::to_string(XML_GetCurrentColumnNumber(parser));
    return outcome;
  }
  return {};
}

// Reads, checks and parses a dump, visiting every `node`; any failure is a DumpError.
template <typename Visit>
void walk_dump(const std::filesystem::path& path, Visit&& visit) {
  const std::string xml = read_dump(path);
  const ParseOutcome outcome = parse_nodes(xml, visit);
  if (!outcome.ok)
    throw DumpError("UI dump is not well-formed XML (" + outcome.error + "): " + path.string());
}

int clamp_to_int(std::int64_t v) {
  return static_cast<int>(
      std::clamp<std::int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

int edge(const UiNode& node, std::size_t i) {
  if (node.bounds.size() != 4) {
    throw DumpError("UI node bounds need four numbers, found " + std::to_string(node.bounds.size()));
  }
  return clamp_to_int(node.bounds[i]);
}

Point center_of(int x1, int y1, int x2, int y2) {
  return {static_cast<int>((std::int64_t{x1} + x2) / 2), static_cast<int>((std::int64_t{y1} + y2) / 2)};
}

NodePtr make_node(const RawNode& raw) {
  auto node = std::make_shared<UiNode>();
  node->text = clean_text(or_empty(raw.text));
  node->content_desc = clean_text(or_empty(raw.content_desc));
  node->resource_id = or_empty(raw.resource_id);
  node->class_name = or_empty(raw.class_name);
  node->package = or_empty(raw.package);
  node->clickable = or_empty(raw.clickable) == "true";
  node->selected = or_empty(raw.selected) == "true";
  node->checked = or_empty(raw.checked) == "true";
  node->scrollable = or_empty(raw.scrollable) == "true";
  node->bounds = parse_bounds(or_empty(raw.bounds));
  node->window = raw.window;
  return node;
}

}  // namespace

DumpReading read_dump_once(const std::filesystem::path& ui_file) {
  DumpReading reading;
  reading.text = read_dump(ui_file);
  const ParseOutcome outcome = parse_nodes(reading.text, [&](const RawNode& raw) {
    DumpReading::Element element{std::string(or_empty(raw.resource_id)), std::nullopt, raw.window};
    if (raw.bounds != nullptr) element.bounds = raw.bounds;
    reading.elements.push_back(std::move(element));
    if (raw.bounds != nullptr && raw.bounds[0] != '\0') reading.bounded.push_back(make_node(raw));
  });
  if (!outcome.ok)
    throw DumpError("UI dump is not well-formed XML (" + outcome.error + "): " + ui_file.string());
  return reading;
}

int UiNode::x1() const { return edge(*this, 0); }
int UiNode::y1() const { return edge(*this, 1); }
int UiNode::x2() const { return edge(*this, 2); }
int UiNode::y2() const { return edge(*this, 3); }

std::string clean_text(std::string_view value) {
  // One pass does all four steps: the two removals and the no-break space first, then runs of
  // white space become one blank, and blanks at either end are never written.
  std::string out;
  out.reserve(value.size());
  bool pending_space = false;
  for (std::size_t i = 0; i < value.size();) {
    const support::CodePoint c = support::decode_utf8_at(value, i);
    const std::string_view bytes = value.substr(i, c.length);
    i += c.length;
    if (c.valid) {
      if (c.cp == 0x200B || c.cp == 0xFEFF) continue;
      if (c.cp == 0x00A0 || support::is_unicode_space(c.cp)) {
        pending_space = true;
        continue;
      }
    }
    if (pending_space && !out.empty()) out.push_back(' ');
    pending_space = false;
    out.append(bytes);
  }
  return out;
}

std::vector<std::int64_t> parse_bounds(std::string_view raw_bounds) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::vector<std::int64_t> numbers;
  bool in_number = false;
  for (std::size_t i = 0; i < raw_bounds.size();) {
    const support::CodePoint c = support::decode_utf8_at(raw_bounds, i);
    i += c.length;
    const int digit = c.valid ? support::decimal_digit_value(c.cp) : -1;
    if (digit < 0) {
      in_number = false;
      continue;
    }
    if (!in_number) {
      numbers.push_back(0);
      in_number = true;
    }
    std::int64_t& n = numbers.back();
    n = n > (kMax - digit) / 10 ? kMax : n * 10 + digit;
  }
  return numbers;
}

Point bounds_center(std::string_view raw_bounds) {
  UiNode probe;
  probe.bounds = parse_bounds(raw_bounds);
  return center_of(probe.x1(), probe.y1(), probe.x2(), probe.y2());
}

std::optional<Point> center_from_node(const UiNode* node) {
  if (node == nullptr) return std::nullopt;
  return center_of(node->x1(), node->y1(), node->x2(), node->y2());
}

const std::string& node_value(const UiNode& node) {
  if (node.value) return *node.value;
  return node.text.empty() ? node.content_desc : node.text;
}

bool node_value_in(const UiNode& node, const std::vector<std::string>& values) {
  return std::find(values.begin(), values.end(), node_value(node)) != values.end();
}

std::int64_t node_area(const UiNode& node) {
  const std::int64_t width = std::max<std::int64_t>(0, std::int64_t{node.x2()} - node.x1());
  const std::int64_t height = std::max<std::int64_t>(0, std::int64_t{node.y2()} - node.y1());
  return width * height;
}

bool resource_id_matches(std::string_view actual, std::string_view expected) {
  return actual.size() >= expected.size() && actual.substr(actual.size() - expected.size()) == expected;
}

std::optional<ResourceIdLookup> find_node_by_resource_id(const std::filesystem::path& ui_file,
                                                         std::string_view resource_id) {
  std::optional<ResourceIdLookup> found;
  // The whole document is still parsed after the hit: a dump that is not well-formed further on
  // is an error for this query like for every other.
  walk_dump(ui_file, [&](const RawNode& raw) {
    if (found || !resource_id_matches(or_empty(raw.resource_id), resource_id)) return;
    ResourceIdLookup hit;
    hit.text = clean_text(or_empty(raw.text));
    hit.hint = clean_text(or_empty(raw.hint));
    hit.content_desc = clean_text(or_empty(raw.content_desc));
    if (raw.bounds != nullptr) {
      hit.bounds = raw.bounds;
      if (!hit.bounds->empty()) hit.center = bounds_center(*hit.bounds);
    }
    hit.resource_id = or_empty(raw.resource_id);
    hit.focused = or_empty(raw.focused) == "true";
    found = std::move(hit);
  });
  return found;
}

NodeList collect_ui_nodes(const std::filesystem::path& ui_file) {
  NodeList nodes;
  walk_dump(ui_file, [&](const RawNode& raw) {
    if (raw.bounds == nullptr || raw.bounds[0] == '\0') return;
    nodes.push_back(make_node(raw));
  });
  return nodes;
}

std::optional<Point> find_node_center_any_text(const std::filesystem::path& ui_file,
                                               const std::vector<std::string>& values) {
  for (const NodePtr& node : collect_ui_nodes(ui_file)) {
    const std::string& value = node->text.empty() ? node->content_desc : node->text;
    if (std::find(values.begin(), values.end(), value) != values.end()) return center_from_node(node);
  }
  return std::nullopt;
}

bool is_valid_ui_xml(const std::filesystem::path& filename) {
  std::string xml;
  try {
    xml = support::read_regular_file(filename, MAX_UI_DUMP_BYTES);
  } catch (const support::FileRefused& e) {
    // A missing file is an answer; anything else that stops the read is an error.
    if (e.reason() == support::FileRefused::Reason::missing) return false;
    throw DumpError(std::string("cannot read UI dump: ") + e.what());
  }
  if (xml.empty()) return false;
  if (!support::is_valid_utf8(xml)) throw DumpError("UI dump is not valid UTF-8: " + filename.string());
  return parse_nodes(xml, [](const RawNode&) {}).ok;
}

bool ui_xml_contains(const std::filesystem::path& ui_file, const std::vector<std::string>& keywords) {
  const std::string text = read_dump(ui_file);
  return std::any_of(keywords.begin(), keywords.end(),
                     [&](const std::string& k) { return text.find(k) != std::string::npos; });
}

}  // namespace qox::scraper
