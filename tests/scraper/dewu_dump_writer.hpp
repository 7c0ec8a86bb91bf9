#pragma once
// Writes small uiautomator dumps for tests of the target app's readers: one flat list of nodes
// under the hierarchy, in the attribute order of Android's dumper.
#include <filesystem>
#include <string>
#include <vector>

#include "agent/support/files.hpp"

namespace qox::testing {

struct DumpNode {
  std::string text;
  std::string id;  // resource-id; a short name gets the target app's prefix
  std::string desc;
  std::string cls = "android.widget.TextView";
  bool clickable = false;
  bool selected = false;
  std::string bounds = "[0,0][10,10]";
  bool no_bounds = false;  // leave the attribute out altogether
};

inline std::string box(int x1, int y1, int x2, int y2) {
  return "[" + std::to_string(x1) + "," + std::to_string(y1) + "][" + std::to_string(x2) + "," +
         std::to_string(y2) + "]";
}

inline std::string xml_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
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
      default:
        out += c;
    }
  }
  return out;
}

inline std::string nodes_xml(const std::vector<DumpNode>& nodes) {
  std::string xml;
  int index = 0;
  for (const DumpNode& n : nodes) {
    const std::string id =
        n.id.empty() || n.id.find(':') != std::string::npos ? n.id : "com.shizhuang.duapp:id/" + n.id;
    xml += "<node index=\"" + std::to_string(index++) + "\" text=\"" + xml_escape(n.text) +
           "\" resource-id=\"" + xml_escape(id) + "\" class=\"" + n.cls +
           "\" package=\"com.shizhuang.duapp\" content-desc=\"" + xml_escape(n.desc) +
           "\" checkable=\"false\" checked=\"false\" clickable=\"" + (n.clickable ? "true" : "false") +
           "\" enabled=\"true\" focusable=\"false\" focused=\"false\" scrollable=\"false\" "
           "long-clickable=\"false\" "
           "password=\"false\" selected=\"" +
           (n.selected ? "true" : "false") + "\"";
    if (!n.no_bounds) xml += " bounds=\"" + n.bounds + "\"";
    xml += " />";
  }
  return xml;
}

inline const char* const kDumpHead =
    "<?xml version='1.0' encoding='UTF-8' standalone='yes' ?><hierarchy rotation=\"0\">";

// The nodes as the one window of the screen: a root view (left without bounds, so that it adds no
// node to what the readers count) holding them all, as the app's page lies in one window.
inline std::string dump_xml(const std::vector<DumpNode>& nodes) {
  return std::string(kDumpHead) +
         "<node index=\"0\" text=\"\" resource-id=\"\" class=\"android.widget.FrameLayout\" "
         "package=\"com.shizhuang.duapp\" content-desc=\"\" selected=\"false\">" +
         nodes_xml(nodes) + "</node></hierarchy>";
}

inline std::filesystem::path write_dump(const std::filesystem::path& dir, const std::string& name,
                                        const std::vector<DumpNode>& nodes) {
  const std::filesystem::path path = dir / name;
  support::write_file(path, dump_xml(nodes));
  return path;
}

// A dump with one window (a top-level node spanning the screen) per list of nodes, in order: the
// app's page first, then dialogs or toasts over it.
inline std::filesystem::path write_windows(const std::filesystem::path& dir, const std::string& name,
                                           const std::vector<std::vector<DumpNode>>& windows) {
  std::string xml = kDumpHead;
  for (const auto& window : windows) {
    xml +=
        "<node index=\"0\" text=\"\" resource-id=\"\" class=\"android.widget.FrameLayout\" "
        "package=\"com.shizhuang.duapp\" content-desc=\"\" selected=\"false\" bounds=\"[0,0][1080,2400]\">" +
        nodes_xml(window) + "</node>";
  }
  const std::filesystem::path path = dir / name;
  support::write_file(path, xml + "</hierarchy>");
  return path;
}

}  // namespace qox::testing
