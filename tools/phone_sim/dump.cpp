/*
 * Builds the XML of a UI dump from JSON nodes, fills in typed text, rescales bounds and reads
 * nodes back. dump_from_nodes writes the frame and write_node recurses through the tree, escaping
 * values as it goes. substitute_typed_text and scale_bounds edit finished XML as a plain string,
 * while read_dump_nodes has expat call on_start for each opening tag and collects the nodes in a
 * ReadState.
 */
#include "dump.hpp"

#include <expat.h>

#include <cmath>
#include <cstdio>
#include <cstring>

namespace qox::phone_sim {

namespace {

constexpr std::string_view kPlaceholder = "{{typed_text}}";

// The search resumes after the inserted text, so a replacement that itself contains `what` is not
// expanded again and the loop ends. `what` must not be empty, since an empty string is found at
// every position.
std::string replace_all(std::string text, std::string_view what, std::string_view with) {
  std::size_t pos = 0;
  while ((pos = text.find(what, pos)) != std::string::npos) {
    text.replace(pos, what.size(), with);
    pos += with.size();
  }
  return text;
}

// `alt` is tried only when `key` is absent; a `key` that holds something other than a string gives
// "" without looking further.
std::string str_member(const nlohmann::json& node, const char* key, const char* alt = nullptr) {
  auto it = node.find(key);
  if (it == node.end() && alt) it = node.find(alt);
  if (it == node.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

std::string bool_member(const nlohmann::json& node, const char* key, bool fallback) {
  auto it = node.find(key);
  bool v = fallback;
  if (it != node.end() && it->is_boolean()) v = it->get<bool>();
  return v ? "true" : "false";
}

void write_node(std::string& out, const nlohmann::json& node, int index, const std::string& package,
                const std::string& typed_text) {
  // Substitution comes before escaping, so typed text is escaped once, together with the text
  // around it.
  auto text_of = [&](const char* key, const char* alt = nullptr) {
    return xml_escape(replace_all(str_member(node, key, alt), kPlaceholder, typed_text));
  };
  const bool has_children =
      node.contains("children") && node["children"].is_array() && !node["children"].empty();
  std::string cls = str_member(node, "class");
  if (cls.empty()) cls = has_children ? "android.widget.FrameLayout" : "android.widget.TextView";
  std::string pkg = str_member(node, "package");
  if (pkg.empty()) pkg = package;
  // Absent bounds mean a hidden node; null leaves the attribute out; a text is used as given.
  const bool bounds_given = node.contains("bounds");
  const bool bounds_omitted = bounds_given && node["bounds"].is_null();
  std::string bounds = bounds_given ? str_member(node, "bounds") : "[0,0][0,0]";

  out += "<node ";
  if (node.value("NAF", false)) out += "NAF=\"true\" ";
  out += "index=\"" + std::to_string(index) + "\"";
  out += " text=\"" + text_of("text") + "\"";
  out += " resource-id=\"" + text_of("resource-id", "resource_id") + "\"";
  out += " class=\"" + xml_escape(cls) + "\"";
  out += " package=\"" + xml_escape(pkg) + "\"";
  out += " content-desc=\"" + text_of("content-desc", "content_desc") + "\"";
  for (const char* flag : {"checkable", "checked", "clickable"}) {
    out += std::string(" ") + flag + "=\"" + bool_member(node, flag, false) + "\"";
  }
  out += " enabled=\"" + bool_member(node, "enabled", true) + "\"";
  for (const char* flag : {"focusable", "focused", "scrollable", "long-clickable", "password", "selected"}) {
    out += std::string(" ") + flag + "=\"" + bool_member(node, flag, false) + "\"";
  }
  if (!bounds_omitted) out += " bounds=\"" + xml_escape(bounds) + "\"";
  // Names written above, or read there under another spelling. The loop below skips them because
  // XML forbids repeating an attribute within a tag. A node's own "index" is ignored too, in
  // favour of its position among its siblings.
  static const char* known[] = {
      "NAF",          "index",        "text",           "resource-id", "resource_id", "class",   "package",
      "content-desc", "content_desc", "checkable",      "checked",     "clickable",   "enabled", "focusable",
      "focused",      "scrollable",   "long-clickable", "password",    "selected",    "bounds",  "children"};
  for (auto it = node.begin(); it != node.end(); ++it) {
    bool is_known = false;
    for (const char* k : known) is_known = is_known || it.key() == k;
    // Other members pass through only as strings; numbers, booleans and nested values are dropped.
    if (is_known || !it.value().is_string()) continue;
    out += " " + it.key() + "=\"" +
           xml_escape(replace_all(it.value().get<std::string>(), kPlaceholder, typed_text)) + "\"";
  }
  if (!has_children) {
    out += " />";
    return;
  }
  out += ">";
  int child_index = 0;
  for (const auto& child : node["children"]) write_node(out, child, child_index++, package, typed_text);
  out += "</node>";
}

struct ReadState {
  std::vector<DumpNode> nodes;
};

// expat passes attrs as name, value, name, value and a closing null, hence the step of two. Values
// arrive with entities decoded, so the fields hold plain text. Nodes are appended as their tags
// open, which puts a parent before its children.
void on_start(void* user, const XML_Char* name, const XML_Char** attrs) {
  if (std::strcmp(name, "node") != 0) return;
  auto* st = static_cast<ReadState*>(user);
  DumpNode node;
  for (int i = 0; attrs[i]; i += 2) {
    const char* key = attrs[i];
    const char* value = attrs[i + 1];
    if (std::strcmp(key, "resource-id") == 0) {
      node.resource_id = value;
    } else if (std::strcmp(key, "text") == 0) {
      node.text = value;
    } else if (std::strcmp(key, "content-desc") == 0) {
      node.content_desc = value;
    } else if (std::strcmp(key, "bounds") == 0) {
      // All four numbers have to be read: "[0,0][10,20]" sets has_bounds, while an empty value
      // leaves it false.
      node.has_bounds = std::sscanf(value, "[%ld,%ld][%ld,%ld]", &node.x1, &node.y1, &node.x2, &node.y2) == 4;
    }
  }
  st->nodes.push_back(std::move(node));
}

}  // namespace

// A parser turns raw line breaks and tabs in an attribute value into spaces, so the references are
// what preserve them. Apostrophes can stay, since write_node puts values in double quotes.
std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\n':
        out += "&#10;";
        break;
      case '\r':
        out += "&#13;";
        break;
      case '\t':
        out += "&#9;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string dump_from_nodes(const nlohmann::json& nodes, const std::string& default_package,
                            const std::string& typed_text) {
  std::string out = "<?xml version='1.0' encoding='UTF-8' standalone='yes' ?><hierarchy rotation=\"0\">";
  int index = 0;
  // An array gives top-level siblings numbered from 0, a lone object gives one node with index 0,
  // and anything else an empty hierarchy.
  if (nodes.is_array()) {
    for (const auto& node : nodes) write_node(out, node, index++, default_package, typed_text);
  } else if (nodes.is_object()) {
    write_node(out, nodes, 0, default_package, typed_text);
  }
  out += "</hierarchy>";
  return out;
}

std::string scale_bounds(std::string_view xml, double fx, double fy) {
  constexpr std::string_view kAttr = "bounds=\"";
  std::string out;
  out.reserve(xml.size());
  std::size_t pos = 0;
  while (true) {
    const std::size_t at = xml.find(kAttr, pos);
    if (at == std::string_view::npos) break;
    const std::size_t value = at + kAttr.size();
    const std::size_t end = xml.find('"', value);
    if (end == std::string_view::npos) break;
    out.append(xml.substr(pos, value - pos));
    int index = 0;  // x1, y1, x2, y2: even numbers are x, odd ones y
    // Each run of digits is one number; brackets, commas and minus signs are copied. With fx 1.5
    // and fy 2, [10,20][30,40] becomes [15,40][45,80].
    for (std::size_t i = value; i < end;) {
      if (xml[i] < '0' || xml[i] > '9') {
        out.push_back(xml[i++]);
        continue;
      }
      long n = 0;
      while (i < end && xml[i] >= '0' && xml[i] <= '9') n = n * 10 + (xml[i++] - '0');
      out += std::to_string(std::lround(static_cast<double>(n) * (index++ % 2 == 0 ? fx : fy)));
    }
    // Resume at the closing quote, which is copied with the next stretch or with the tail after
    // the loop.
    pos = end;
  }
  out.append(xml.substr(pos));
  return out;
}

std::string substitute_typed_text(std::string dump, const std::string& typed_text) {
  if (dump.find(kPlaceholder) == std::string::npos) return dump;
  // The dump is XML already, so the text is escaped before it goes in, the reverse of the order in
  // write_node.
  return replace_all(std::move(dump), kPlaceholder, xml_escape(typed_text));
}

std::vector<DumpNode> read_dump_nodes(std::string_view xml) {
  ReadState st;
  XML_Parser parser = XML_ParserCreate("UTF-8");
  XML_SetUserData(parser, &st);
  XML_SetStartElementHandler(parser, on_start);
  XML_Parse(parser, xml.data(), static_cast<int>(xml.size()), 1);
  XML_ParserFree(parser);
  return std::move(st.nodes);
}

}  // namespace qox::phone_sim
